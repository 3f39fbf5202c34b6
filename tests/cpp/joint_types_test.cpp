// Planar and floating joints: their entries of the joint vector (names, kinds,
// limits), poses composed by hand, Jacobians against finite differences, mimic
// joints beside them and IK through them (the batch kernels' cases are in
// batch_kinematics_test).
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/numeric_jacobian.hpp"
#include "support/test_robots.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {
namespace {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using testing::makeRobot;

// Fixed seed, so each run draws the same samples. The failure traces print it together with the
// sample number, which is enough to rebuild a failing q.
constexpr unsigned kSeed = 20261218;

// Maps p to rotation * p + translation. Starting from the identity supplies the bottom row 0 0 0
// 1, which neither block assignment touches.
Matrix4d homogeneous(const Matrix3d& rotation, const Vector3d& translation) {
  Matrix4d m = Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = rotation;
  m.topRightCorner<3, 1>() = translation;
  return m;
}

// AngleAxisd needs a unit axis, so the axis is normalized here and callers may pass one of any
// nonzero length.
Matrix3d turn(const Vector3d& axis, double angle) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

Matrix4d originOf(const Joint& joint) { return joint.getOrigin().asMatrix(); }

// base -r (revolute z)-> a -move (the joint under test, origin turned and
// shifted)-> b -tcp (fixed)-> tool, and b -side (revolute y)-> s, a side
// branch that stays at zero.
std::shared_ptr<Robot> mobileRobot(JointType type, const Vector3d& axis) {
  // Every origin has an offset, and those of `move` and `tcp` are turned as well, so a product
  // taken in the wrong order gives a visibly different pose. `r` names no axis; the expected poses
  // below rely on the default being z.
  return makeRobot(
      {"base", "a", "b", "tool", "s"},
      {{"r", JointType::Revolute, "base", "a", Vector3d(0.1, 0, 0)},
       {"move", type, "a", "b", Vector3d(0.2, 0.3, 0.4), axis, Vector3d(0.1, -0.2, 0.3)},
       {"tcp", JointType::Fixed, "b", "tool", Vector3d(0.5, 0, 0.1), Vector3d::UnitZ(),
        Vector3d(0, 0.4, 0)},
       {"side", JointType::Revolute, "b", "s", Vector3d(0, 0, 0.2), Vector3d::UnitY()}});
}

// One joint type and axis under test, together with the entry names and the motion expected of it.
// The motion is a plain function pointer, so the lambdas that fill it must not capture anything.
struct JointTypeCase {
  const char* name;
  JointType type;
  Vector3d axis;
  std::vector<std::string> entry_names;  ///< of `move`, after the entry of `r`
  /// The joint's motion for its entries of q, written out from the documented
  /// convention.
  Matrix4d (*motion)(const VectorXd& values);
};

// Planar about n with in-plane directions u and v.
Matrix4d planarAbout(const Vector3d& u, const Vector3d& v, const Vector3d& n,
                     const VectorXd& values) {
  // The shift comes before the turn, so u and v stay fixed in the joint's origin frame whatever
  // the angle is. With n = z and values (1, 0, pi/2) the child sits at (1, 0, 0); the reverse
  // order would put it at (0, 1, 0).
  return homogeneous(Matrix3d::Identity(), values[0] * u + values[1] * v) *
         homogeneous(turn(n, values[2]), Vector3d::Zero());
}

const std::vector<JointTypeCase>& jointTypeCases() {
  static const std::vector<JointTypeCase> cases = {
      {"PlanarAboutZ",
       JointType::Planar,
       Vector3d::UnitZ(),
       {"move_x", "move_y", "move_theta"},
       [](const VectorXd& q) {
         return planarAbout(Vector3d::UnitX(), Vector3d::UnitY(), Vector3d::UnitZ(), q);
       }},
      {"PlanarAboutMinusZ",
       JointType::Planar,
       -Vector3d::UnitZ(),
       {"move_x", "move_y", "move_theta"},
       [](const VectorXd& q) {
         // v is n x u, and (-z) x x = -y. Flipping the axis therefore reverses the second in-plane
         // direction as well as the sense of the turn, while u remains x.
         return planarAbout(Vector3d::UnitX(), -Vector3d::UnitY(), -Vector3d::UnitZ(), q);
       }},
      {"PlanarAboutX",
       JointType::Planar,
       Vector3d::UnitX(),
       {"move_x", "move_y", "move_theta"},
       [](const VectorXd& q) {
         // With n = x the in-plane pair is y and z, since x cross y is z; entry `move_x` therefore
         // slides along the y axis of the origin frame.
         return planarAbout(Vector3d::UnitY(), Vector3d::UnitZ(), Vector3d::UnitX(), q);
       }},
      // A stored axis that is not unit length: n is (1, 2, 2) / 3, x is the
      // coordinate axis least aligned with it, u is x made perpendicular to n.
      {"PlanarAboutGeneralAxis",
       JointType::Planar,
       Vector3d(0.5, 1, 1),
       {"move_x", "move_y", "move_theta"},
       [](const VectorXd& q) {
         // The stored axis has length sqrt(0.25 + 1 + 1) = 1.5, and (0.5, 1, 1) / 1.5 = (1, 2, 2)
         // / 3.
         const Vector3d n = Vector3d(1, 2, 2) / 3;
         // x - (x.n) n = (1, 0, 0) - (1, 2, 2) / 9 = (8, -2, -2) / 9, whose length is 6 sqrt(2) /
         // 9; dividing by that gives (4, -1, -1) / (3 sqrt(2)).
         const Vector3d u = Vector3d(4, -1, -1) / (3 * std::sqrt(2.0));
         return planarAbout(u, n.cross(u), n, q);
       }},
      // The axis of a floating joint is not used.
      {"Floating",
       JointType::Floating,
       Vector3d(0.6, 0.8, 0),
       {"move_x", "move_y", "move_z", "move_rx", "move_ry", "move_rz"},
       [](const VectorXd& q) {
         // The turns multiply as Rx * Ry * Rz, so the z turn acts on the child's points first. The
         // translation is not rotated by them: it is measured in the joint's origin frame.
         return homogeneous(turn(Vector3d::UnitX(), q[3]) * turn(Vector3d::UnitY(), q[4]) *
                                turn(Vector3d::UnitZ(), q[5]),
                            q.head<3>());
       }},
  };
  return cases;
}

// Builds the robot for one case and runs both calculators on the path from the root to `tool`.
// That path has 4 entries for a planar `move` and 7 for a floating one, because `tcp` is fixed and
// `side` is off the path.
class JointTypes : public ::testing::TestWithParam<JointTypeCase> {
 protected:
  JointTypes()
      : robot_(mobileRobot(GetParam().type, GetParam().axis)),
        fk_(robot_, "tool", ""),
        jacobian_(robot_, "tool", "") {}

  // One range serves slides and turns alike. Returning a VectorXd evaluates the expression once,
  // so each entry is drawn a single time and the sequence depends just on the generator's state.
  VectorXd randomValues(std::mt19937& rng) const {
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    return VectorXd::NullaryExpr(static_cast<Eigen::Index>(fk_.getNumJoints()),
                                 [&] { return value(rng); });
  }

  // Pose of b for q, composed by hand from the joints' origins.
  Matrix4d expectedPoseOfB(const VectorXd& q) const {
    const Joint& r = *robot_->getJoint("r");
    const Joint& move = *robot_->getJoint("move");
    // q[0] belongs to `r` and the remaining entries to `move`. Each joint contributes its origin
    // first and then its motion, so the motion is expressed in the already shifted and turned
    // origin frame.
    return originOf(r) * homogeneous(turn(Vector3d::UnitZ(), q[0]), Vector3d::Zero()) *
           originOf(move) * GetParam().motion(q.tail(q.size() - 1));
  }

  // Must stay declared before the two calculators: members are initialized in declaration order,
  // and both constructors take this pointer.
  std::shared_ptr<Robot> robot_;
  ForwardKinematics fk_;
  JacobianCalculator jacobian_;
};

TEST_P(JointTypes, EntriesAreNamedAndTypedInOrder) {
  const KinematicChain& chain = fk_.getChain();
  std::vector<std::string> names{"r"};
  names.insert(names.end(), GetParam().entry_names.begin(), GetParam().entry_names.end());
  EXPECT_EQ(chain.getJointNames(), names);
  // An assertion rather than an expectation, because the loop below indexes the chain's lists by
  // the expected names.
  ASSERT_EQ(chain.getNumJoints(), names.size());
  // Four names are `r` plus the three planar entries, two of them slides; otherwise there are
  // seven, with three slides.
  const std::size_t slides = names.size() == 4 ? 2 : 3;
  for (std::size_t k = 1; k < names.size(); ++k) {
    // The type is given per entry and not per joint: a slide reads as prismatic and a turn as
    // continuous, so code working entry by entry need not know about planar or floating joints.
    EXPECT_EQ(chain.getJointTypes()[k], k <= slides ? JointType::Prismatic : JointType::Continuous)
        << names[k];
    // All entries of a multi-entry joint refer back to that same joint.
    EXPECT_EQ(chain.getJoints()[k]->getName(), "move");
  }
}

TEST_P(JointTypes, PosesOfEveryFormMatchTheConventionByHand) {
  std::mt19937 rng(kSeed);
  for (int sample = 0; sample < 20; ++sample) {
    // Sample 0 is the zero vector, where the motions vanish and the pose is the product of the
    // origins alone; an error there points at the origins rather than the motion.
    const VectorXd q = sample == 0 ? VectorXd::Zero(static_cast<Eigen::Index>(fk_.getNumJoints()))
                                   : randomValues(rng);
    const Matrix4d b = expectedPoseOfB(q);
    const Matrix4d tool = b * originOf(*robot_->getJoint("tcp"));
    // `side` has no entry in q and stays at zero, so its origin alone leads from b to s.
    const Matrix4d s = b * originOf(*robot_->getJoint("side"));
    SCOPED_TRACE("seed " + std::to_string(kSeed) + " sample " + std::to_string(sample));
    EXPECT_LT((fk_.compute(q).asMatrix() - tool).norm(), 1e-12);
    EXPECT_LT((fk_.computeToLink(q, "b").asMatrix() - b).norm(), 1e-12);
    // The last entry of `move` ends at its child link.
    EXPECT_LT((fk_.computeToJointIndex(q, q.size() - 1).asMatrix() - b).norm(), 1e-12);
    // This form also covers links off the path, which is why `s` can be looked up although the
    // chain ends at `tool`.
    const auto all = fk_.computeAllLinkTransforms(q);
    EXPECT_LT((all.at("b").asMatrix() - b).norm(), 1e-12);
    EXPECT_LT((all.at("tool").asMatrix() - tool).norm(), 1e-12);
    EXPECT_LT((all.at("s").asMatrix() - s).norm(), 1e-12);
  }
}

TEST_P(JointTypes, JacobiansOfBothKindsMatchFiniteDifferences) {
  std::mt19937 rng(kSeed);
  for (int sample = 0; sample < 10; ++sample) {
    const VectorXd q = randomValues(rng);
    for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
      const MatrixXd expected = testing::numericJacobian(fk_, q, kind);
      // Looser than the 1e-12 used for poses, since finite differences carry truncation and
      // rounding error of their own. The largest single entry is compared, so one wrong column
      // cannot hide in an average.
      EXPECT_LT((jacobian_.compute(q, kind) - expected).cwiseAbs().maxCoeff(), 1e-7)
          << "seed " << kSeed << " sample " << sample << " kind " << static_cast<int>(kind);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Joints, JointTypes, ::testing::ValuesIn(jointTypeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- limits ------------------------------------------------------------------

struct LimitCase {
  const char* name;
  JointType type;
  double lower, upper;
  bool translations_bounded;
};

class JointTypeLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(JointTypeLimits, TranslationsTakeTheLimitTurnsNone) {
  const auto& c = GetParam();
  auto robot = mobileRobot(c.type, Vector3d::UnitZ());
  JointLimits limits;
  limits.lower = c.lower;
  limits.upper = c.upper;
  // Set before the chain is built, so the test does not depend on when the chain reads the limits.
  robot->getJoint("move")->setLimits(limits);
  const ForwardKinematics fk(robot, "tool", "");
  const KinematicChain& chain = fk.getChain();
  const std::size_t slides = c.type == JointType::Planar ? 2 : 3;
  for (std::size_t k = 1; k < chain.getNumJoints(); ++k) {
    const auto& bounds = chain.getJointLimits(k);
    if (k <= slides && c.translations_bounded) {
      ASSERT_TRUE(bounds.has_value()) << chain.getJointNames()[k];
      EXPECT_EQ(bounds->lower, c.lower);
      EXPECT_EQ(bounds->upper, c.upper);
    } else {
      EXPECT_FALSE(bounds.has_value()) << chain.getJointNames()[k];
    }
  }
  VectorXd q = VectorXd::Zero(static_cast<Eigen::Index>(chain.getNumJoints()));
  // Leaves out `r` and the slides: 4 - 1 - 2 = 1 turn for planar, 7 - 1 - 3 = 3 for floating. The
  // value 100 would break any bound that had leaked onto a turn.
  q.tail(q.size() - 1 - static_cast<Eigen::Index>(slides)).setConstant(100.0);  // turns: free
  // Index 2 is `move_y`, after `r` and `move_x`. It is the one entry out of range: 3.0 against 2.0
  // for planar, 1.5 against 0.5 for floating. In the unbounded cases it is 1.0 and has to pass.
  q[2] = c.upper + 1.0;
  if (c.translations_bounded) {
    try {
      fk.compute(q, true);
      FAIL() << "no error for a translation beyond its limit";
    } catch (const std::runtime_error& error) {
      // rfind with position 0 is a starts-with test. The message must name the entry and not the
      // joint `move`; the numbers after the prefix are left unchecked.
      EXPECT_EQ(std::string(error.what()).rfind("Joint 'move_y' value ", 0), 0u) << error.what();
    }
  } else {
    EXPECT_NO_THROW(fk.compute(q, true));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Joints, JointTypeLimits,
    ::testing::Values(LimitCase{"PlanarBounded", JointType::Planar, -1.0, 2.0, true},
                      LimitCase{"FloatingBounded", JointType::Floating, -3.0, 0.5, true},
                      // What a <limit> with only effort and velocity reads as.
                      LimitCase{"PlanarZeroRangeIsFree", JointType::Planar, 0.0, 0.0, false},
                      LimitCase{"FloatingZeroRangeIsFree", JointType::Floating, 0.0, 0.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- mimic joints beside a planar joint --------------------------------------

// base -plane-> a -r1-> b -r2 (mimics r1, 2 r1 + 0.1)-> c, and the same with a
// side branch's source: r2 mimics `off`, which is not on the path.
TEST(JointTypesWithMimics, SlotsAfterAPlanarJointStayInPlaceOrder) {
  for (const bool source_on_path : {true, false}) {
    auto robot = makeRobot({"base", "a", "b", "c", "o"},
                           {{"plane", JointType::Planar, "base", "a", Vector3d(0.3, 0, 0)},
                            {"r1", JointType::Revolute, "a", "b", Vector3d(0.5, 0, 0)},
                            {"r2", JointType::Revolute, "b", "c", Vector3d(0.5, 0, 0)},
                            {"off", JointType::Revolute, "base", "o"}});
    // The mimic follows its source as 2 * source + 0.1 and takes no entry of its own, so `r2` is
    // missing from both name lists below.
    robot->getJoint("r2")->setMimic({source_on_path ? "r1" : "off", 2.0, 0.1});
    const ForwardKinematics fk(robot, "c", "");
    // A source off the path still needs an entry, because the pose depends on it. It is placed
    // after the entries of the path, at index 4.
    const std::vector<std::string> names =
        source_on_path ? std::vector<std::string>{"plane_x", "plane_y", "plane_theta", "r1"}
                       : std::vector<std::string>{"plane_x", "plane_y", "plane_theta", "r1", "off"};
    ASSERT_EQ(fk.getChain().getJointNames(), names) << source_on_path;
    VectorXd q(static_cast<Eigen::Index>(names.size()));
    q.head<4>() << 0.2, -0.4, 0.7, 0.3;
    if (!source_on_path) q[4] = -0.6;
    // With the source on the path this is 2 * 0.3 + 0.1 = 0.7, otherwise 2 * -0.6 + 0.1 = -1.1.
    // Reading a wrong slot after the three planar entries would change the angle.
    const double r2 = 2.0 * (source_on_path ? q[3] : q[4]) + 0.1;
    const Matrix4d expected =
        homogeneous(turn(Vector3d::UnitZ(), q[2]), Vector3d(0.3 + q[0], q[1], 0)) *
        homogeneous(turn(Vector3d::UnitZ(), q[3]), Vector3d(0.5, 0, 0)) *
        homogeneous(turn(Vector3d::UnitZ(), r2), Vector3d(0.5, 0, 0));
    EXPECT_LT((fk.compute(q).asMatrix() - expected).norm(), 1e-12) << source_on_path;
    const JacobianCalculator jacobian(robot, "c", "");
    for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
      // The source's column has to include the motion of `r2` scaled by 2. In the off-path case
      // that is all the column of `off` contains.
      EXPECT_LT(
          (jacobian.compute(q, kind) - testing::numericJacobian(fk, q, kind)).cwiseAbs().maxCoeff(),
          1e-7);
    }
  }
}

// --- IK through a planar base ------------------------------------------------

// An arm of three revolute joints on a planar base: the base must move for the
// targets beyond the arm's own reach, which it could not while the planar
// joint was one dead entry.
std::shared_ptr<Robot> armOnPlanarBase() {
  auto robot =
      makeRobot({"world", "base", "l1", "l2", "l3", "tool"},
                {{"base", JointType::Planar, "world", "base"},
                 {"j1", JointType::Revolute, "base", "l1", Vector3d(0, 0, 0.3)},
                 {"j2", JointType::Revolute, "l1", "l2", Vector3d(0, 0, 0.2), Vector3d::UnitY()},
                 {"j3", JointType::Revolute, "l2", "l3", Vector3d(0.4, 0, 0), Vector3d::UnitY()},
                 {"tcp", JointType::Fixed, "l3", "tool", Vector3d(0.3, 0, 0)}});
  // Bounds the two slides to 3 either way; the turn of the base stays free, as the limit tests
  // above establish.
  JointLimits base_limits;
  base_limits.lower = -3.0;
  base_limits.upper = 3.0;
  robot->getJoint("base")->setLimits(base_limits);
  JointLimits arm_limits;
  arm_limits.lower = -2.5;
  arm_limits.upper = 2.5;
  for (const char* name : {"j1", "j2", "j3"}) robot->getJoint(name)->setLimits(arm_limits);
  return robot;
}

TEST(JointTypesIK, BothSolversReachTargetsThatNeedTheBaseToMove) {
  const auto robot = armOnPlanarBase();
  const ForwardKinematics fk(robot, "tool", "");
  SQPIKSolver sqp(robot, "tool");
  RobustIKSolver robust(robot, "tool");
  std::mt19937 rng(kSeed);
  // Both ranges lie inside the joint limits of 3.0 and 2.5, so every target has at least one
  // solution within them. The tool gets at most 0.4 + 0.3 = 0.7 sideways from the base's vertical
  // axis, so most of these targets cannot be met with the base at zero.
  std::uniform_real_distribution<double> base(-2.5, 2.5), arm(-2.0, 2.0);
  int sqp_solved = 0;
  const int targets = 20;
  for (int n = 0; n < targets; ++n) {
    VectorXd generating(6);
    // Order x, y, theta, j1, j2, j3. Theta is drawn from the arm's range.
    generating << base(rng), base(rng), arm(rng), arm(rng), arm(rng), arm(rng);
    const Transform target = fk.compute(generating);
    const VectorXd zero = VectorXd::Zero(6);
    SCOPED_TRACE("seed " + std::to_string(kSeed) + " target " + std::to_string(n));
    const RobustIKResult result = robust.solveDetailed(target, zero);
    ASSERT_TRUE(result.status.converged) << result.status.message;
    const VectorXd& q = result.solution;
    // The pose is compared rather than the joint values: theta and `j1` turn about the same
    // vertical axis, so many joint vectors give the same tool pose.
    EXPECT_LT((fk.compute(q).translation() - target.translation()).norm(), 1e-4);
    // Checks x and y, the bounded base entries. The slack allows for rounding when a solution lies
    // on its bound.
    for (Eigen::Index k = 0; k < 2; ++k) EXPECT_LE(std::abs(q[k]), 3.0 + 1e-9);
    VectorXd solution;
    // Failing to converge is tolerated here and merely counted, but a solution reported as
    // converged must meet the same position tolerance.
    if (sqp.solve(target, zero, solution).converged) {
      ++sqp_solved;
      EXPECT_LT((fk.compute(solution).translation() - target.translation()).norm(), 1e-4);
    }
  }
  // One damped attempt from zero: most, not all, targets.
  EXPECT_GE(sqp_solved, targets / 2);
}

}  // namespace
}  // namespace yarvel
