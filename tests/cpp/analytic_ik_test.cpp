// Closed-form IK: the subproblems against angles they must recover, the
// structure found on each fixture arm (and refused when an axis is off), every
// solution of random reachable targets (reaching the target, inside the
// limits, distinct, sorted, the generating configuration among them, every
// in-limit 2 pi variant present, and every numeric solution among them),
// unreachable, singular and non-finite targets, and the numeric enumeration
// of a chain without a closed form.
#include "yarvel/analytic_ik.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ik/analytic/subproblems.hpp"
#include "support/example_robots.hpp"
#include "support/robot_files.hpp"
#include "yarvel/collision_query.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;

std::string dataFile(const std::string& name) {
  return std::string(YARVEL_TEST_DATA_DIR) + "/" + name + ".urdf";
}

std::shared_ptr<Robot> loadArm(const std::string& name) {
  // These two come from the shared example robots; any other name must be a .urdf file in the test
  // data directory.
  if (name == "arm6" || name == "arm7") return testing::loadExampleRobot(name);
  return URDFParser().parseFile(dataFile(name));
}

// Takes case names as well as file names: whatever is not "arm7" ends in tool0, which is also the
// end link that armFromAxes writes.
std::string endLinkOf(const std::string& name) { return name == "arm7" ? "tool" : "tool0"; }

// A six-joint arm from (origin, axis) pairs, for structures no fixture has.
std::shared_ptr<Robot> armFromAxes(const std::vector<std::pair<std::string, std::string>>& joints,
                                   const std::string& end_rpy = "0 0 0") {
  std::string text = "<robot name=\"a\"><link name=\"base_link\"/>";
  for (std::size_t i = 0; i < joints.size(); ++i) {
    // Links form one chain: joint j1 joins base_link to l1, j2 joins l1 to l2, and so on up to the
    // fixed joint that carries tool0.
    const std::string parent = i == 0 ? "base_link" : "l" + std::to_string(i);
    const std::string child = "l" + std::to_string(i + 1);
    // The origins carry no rpy, so at zero angles all these link frames are parallel to the base
    // and the axes in a list can be compared directly. Two axes meet where the offset between them
    // is "0 0 0".
    text += "<link name=\"" + child + "\"/><joint name=\"j" + std::to_string(i + 1) +
            "\" type=\"revolute\"><parent link=\"" + parent + "\"/><child link=\"" + child +
            "\"/><origin xyz=\"" + joints[i].first + "\"/><axis xyz=\"" + joints[i].second +
            "\"/><limit lower=\"-3.2\" upper=\"3.2\" effort=\"1\" velocity=\"1\"/></joint>";
  }
  text += "<link name=\"tool0\"/><joint name=\"t\" type=\"fixed\"><parent link=\"l" +
          std::to_string(joints.size()) +
          "\"/><child link=\"tool0\"/><origin xyz=\"0.1 0 0\" rpy=\"" + end_rpy +
          "\"/></joint></robot>";
  return URDFParser().parseString(text);
}

VectorXd randomInLimits(const KinematicChain& chain, std::mt19937_64& generator) {
  VectorXd q(chain.getNumJoints());
  for (Eigen::Index j = 0; j < q.size(); ++j) {
    const auto& limits = chain.getJointLimits(static_cast<std::size_t>(j));
    // A joint without limits is drawn from one whole turn, which already covers each of its
    // orientations.
    const double low = limits ? limits->lower : -M_PI;
    const double high = limits ? limits->upper : M_PI;
    q[j] = std::uniform_real_distribution<double>(low, high)(generator);
  }
  return q;
}

double poseDistance(const Transform& a, const Transform& b) {
  // The rotation left over between the two orientations; its angle is 0 when they agree, whatever
  // axis they are expressed about.
  const Eigen::AngleAxisd turn(a.rotation() * b.rotation().transpose());
  // Length and angle are compared as plain numbers and the larger one wins, so a single bound such
  // as 1e-9 holds for both position and orientation.
  return std::max((a.translation() - b.translation()).norm(), std::abs(turn.angle()));
}

bool contains(const Eigen::MatrixXd& solutions, const VectorXd& q, double within) {
  for (Eigen::Index i = 0; i < solutions.rows(); ++i) {
    // The largest difference over the joints decides, and angles are not wrapped: a configuration
    // one whole turn away in a joint counts as a different one. The tests for 2 pi variants depend
    // on that.
    if ((solutions.row(i).transpose() - q).cwiseAbs().maxCoeff() < within) return true;
  }
  return false;
}

VectorXd row(const Eigen::MatrixXd& solutions, Eigen::Index i) {
  return solutions.row(i).transpose();
}

// ---- subproblems -----------------------------------------------------------

TEST(Subproblems, RecoverTheAnglesThatMadeTheirTargets) {
  // The fixed seed repeats the same angles on each run. The vectors come from Eigen's Random(),
  // which draws from rand() and not from this generator.
  std::mt19937_64 generator(7);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  auto unit = [&] { return Vector3d::Random().normalized(); };
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const Vector3d k1 = unit();
    const Vector3d k2 = unit();
    const Vector3d u = Vector3d::Random();
    const double t1 = angle(generator);
    const double t2 = angle(generator);
    const auto near = [](double a, double b) {
      // remainder brings the difference into [-pi, pi], so 3.1 and 3.1 - 2 pi count as the same
      // angle.
      return std::abs(std::remainder(a - b, 2 * M_PI)) < 1e-9;
    };
    // u turned by t1 about k1. The three single-angle checks below are all posed from this point,
    // so t1 has to be among the answers to each.
    const Vector3d turned = analytic::rotation(k1, t1) * u;

    EXPECT_TRUE(near(analytic::turnAngle(k1, u, turned), t1));

    const Vector3d v = Vector3d::Random();
    // The circle that u describes about k1 generally passes a given distance from v twice, so t1
    // may be either of the two angles.
    const analytic::Angles at_distance = analytic::angleAtDistance(k1, u, v, (turned - v).norm());
    ASSERT_GE(at_distance.count, 1);
    EXPECT_TRUE(near(at_distance.value[0], t1) || near(at_distance.value[1], t1));

    // The plane has normal k2 and passes through the turned point; a circle crosses it in up to
    // two places, so again either angle may be t1.
    const analytic::Angles on_plane = analytic::angleOntoPlane(k1, u, k2, k2.dot(turned));
    ASSERT_GE(on_plane.count, 1);
    EXPECT_TRUE(near(on_plane.value[0], t1) || near(on_plane.value[1], t1));

    // The turn about k2 is applied to u first, then the one about k1. The loop below must multiply
    // in the same order to reproduce the point.
    const Vector3d both = analytic::rotation(k1, t1) * analytic::rotation(k2, t2) * u;
    const analytic::AnglePairs pairs = analytic::anglesAboutTwoAxes(k1, k2, u, both);
    bool found = false;
    for (int i = 0; i < pairs.count; ++i) {
      const Vector3d again =
          analytic::rotation(k1, pairs.first[i]) * analytic::rotation(k2, pairs.second[i]) * u;
      // Each returned pair must reach the point, not just the one that made it; a second,
      // different pair is a valid answer.
      EXPECT_LT((again - both).norm(), 1e-9);
      found = found || (near(pairs.first[i], t1) && near(pairs.second[i], t2));
    }
    EXPECT_TRUE(found);
  }
}

TEST(Subproblems, OutOfReachGivesNothingAndTheBoundaryOneAngle) {
  const Vector3d z = Vector3d::UnitZ();
  const Vector3d x = Vector3d::UnitX();
  // A unit circle about z never comes 3 from (-1, 0, 0), and comes 2 from it once.
  EXPECT_EQ(analytic::angleAtDistance(z, x, -x, 3.0).count, 0);
  const analytic::Angles far = analytic::angleAtDistance(z, x, -x, 2.0);
  ASSERT_EQ(far.count, 1);
  // At distance 2 the point is at its start, opposite -x, so the angle is 0. The cosine also
  // accepts a whole turn from it.
  EXPECT_NEAR(std::cos(far.value[0]), 1.0, 1e-12);
  // The circle's x never reaches 1.5; it touches 1 once.
  EXPECT_EQ(analytic::angleOntoPlane(z, x, x, 1.5).count, 0);
  EXPECT_EQ(analytic::angleOntoPlane(z, x, x, 1.0).count, 1);
}

// ---- structure detection ---------------------------------------------------

struct StructureCase {
  // Also passed to endLinkOf to choose the end link, so a robot that ends in "tool" has to be
  // called "arm7" here.
  std::string name;
  std::shared_ptr<Robot> robot;
  // None makes EverySolutionOfRandomTargets skip the case; any other value also requires the
  // solver to have a closed form for it.
  AnalyticStructure expected;
};

std::vector<StructureCase> structureCases() {
  // Axes 1 and 2 meet, 3 is parallel to neither (a spherical wrist after it).
  const auto shoulder_meeting = armFromAxes({{"0 0 0.6", "0 0 1"},
                                             {"0 0 0", "0 1 0"},
                                             {"0 0.15 0.43", "0 0 1"},
                                             {"0.43 -0.02 0", "1 0 0"},
                                             {"0 0 0", "0 1 0"},
                                             {"0 0 0", "1 0 0"}});
  // The kr6 layout backwards: axes 1-2-3 meet at the base, 4 || 5.
  const auto spherical_base = armFromAxes({{"0 0 0.2", "1 0 0"},
                                           {"0 0 0", "0 1 0"},
                                           {"0 0 0", "0 0 1"},
                                           {"0 0 0.42", "0 1 0"},
                                           {"0.03 0 0.45", "0 1 0"},
                                           {"0 0 0.4", "0 0 1"}});
  // The UR layout with the wrist pair at the base: 1-2 meet, 3 || 4 || 5.
  const auto parallel_at_end = armFromAxes({{"0 0 0.1", "0 0 1"},
                                            {"0 0 0", "1 0 0"},
                                            {"0 0.1 0.1", "0 1 0"},
                                            {"0 0 0.4", "0 1 0"},
                                            {"0 -0.1 0.4", "0 1 0"},
                                            {"0 0 0.1", "0 0 1"}});
  const auto ur5 = testing::readTextFile(dataFile("ur5_arm"));
  // The first wrist axis (and the two after it, which hang from it) tilted
  // about x by `roll`, away from the two axes before it.
  auto tilted = [&](const std::string& roll) {
    std::string text = ur5;
    const std::string exact = "rpy=\"0 1.570796326794897 0\"";
    // rfind picks the last joint with this exact rpy text. If the fixture no longer contained it,
    // replace would get npos and throw std::out_of_range, so the tilted cases cannot quietly run
    // on the unchanged arm.
    text.replace(text.rfind(exact), exact.size(), "rpy=\"" + roll + " 1.570796326794897 0\"");
    return URDFParser().parseString(text);
  };
  return {
      {"arm6", loadArm("arm6"), AnalyticStructure::SphericalWristParallelShoulder},
      {"kr6", loadArm("kr6_arm"), AnalyticStructure::SphericalWristParallelShoulder},
      {"irb4600", loadArm("irb4600_arm"), AnalyticStructure::SphericalWristParallelShoulder},
      {"ur5", loadArm("ur5_arm"), AnalyticStructure::ThreeParallelWristPair},
      {"ur10", loadArm("ur10_arm"), AnalyticStructure::ThreeParallelWristPair},
      {"shoulder_meeting", shoulder_meeting, AnalyticStructure::SphericalWristIntersectingShoulder},
      {"spherical_base", spherical_base, AnalyticStructure::SphericalBaseParallelElbow},
      {"parallel_at_end", parallel_at_end, AnalyticStructure::ThreeParallelBasePair},
      // An axis tilted as much as pi/2 written 1.5708 is within the
      // tolerance (and solved exactly after polishing); one tilted by a
      // milliradian is another robot.
      {"ur5_rounded", tilted("0.0000037"), AnalyticStructure::ThreeParallelWristPair},
      {"ur5_tilted", tilted("0.001"), AnalyticStructure::None},
      {"arm7", loadArm("arm7"), AnalyticStructure::None},
  };
}

TEST(AnalyticStructure, FoundOnEachArm) {
  for (const auto& c : structureCases()) {
    SCOPED_TRACE(c.name);
    const KinematicChain chain(c.robot, endLinkOf(c.name), "");
    EXPECT_EQ(detectAnalyticStructure(chain), c.expected)
        << analyticStructureName(detectAnalyticStructure(chain));
  }
}

// ---- all solutions -------------------------------------------------------

// Every decomposable arm: random reachable targets from in-limit configurations.
TEST(AnalyticIK, EverySolutionOfRandomTargets) {
  for (const auto& c : structureCases()) {
    if (c.expected == AnalyticStructure::None) continue;
    SCOPED_TRACE(c.name);
    const AnalyticIKSolver solver(c.robot, endLinkOf(c.name));
    ASSERT_TRUE(solver.hasClosedForm());
    const ForwardKinematics fk(c.robot, endLinkOf(c.name), "");
    const KinematicChain& chain = solver.getChain();
    // Seeded anew for each arm, so adding or removing a case leaves the targets of the others as
    // they were.
    std::mt19937_64 generator(11);
    for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      // The target is built from a configuration inside the limits, so at least one solution must
      // exist. The seed is drawn separately, so that the order by distance from it does not simply
      // put q first.
      const VectorXd q = randomInLimits(chain, generator);
      const VectorXd seed = randomInLimits(chain, generator);
      const Transform target = fk.compute(q);
      const AllIKSolutions all = solver.solveAll(target, seed);
      EXPECT_TRUE(all.closed_form);
      EXPECT_TRUE(contains(all.solutions, q, 1e-6)) << q.transpose();
      for (Eigen::Index i = 0; i < all.solutions.rows(); ++i) {
        const VectorXd s = row(all.solutions, i);
        // Checked with the independent forward kinematics for each row, so an extra row that
        // misses the target fails here even when q was found.
        EXPECT_LT(poseDistance(fk.compute(s), target), 1e-9);
        EXPECT_NO_THROW(fk.checkJointLimits(s));
        if (i > 0) {
          // Rows are ordered by Euclidean distance from the seed over all joints, nearest first;
          // equal distances are allowed.
          EXPECT_LE((row(all.solutions, i - 1) - seed).norm(), (s - seed).norm());
        }
        for (Eigen::Index j = 0; j < i; ++j) {
          // One joint that differs by more than the merge distance is enough to make two rows
          // distinct. Each row is compared with all rows before it, which covers each pair once.
          EXPECT_GT((row(all.solutions, j) - s).cwiseAbs().maxCoeff(),
                    AnalyticIKSolver::kMergeDistance);
        }
        // Closed under whole turns of any joint that its limits allow.
        for (Eigen::Index j = 0; j < s.size(); ++j) {
          for (const double turn : {-2 * M_PI, 2 * M_PI}) {
            VectorXd shifted = s;
            shifted[j] += turn;
            const auto& limits = chain.getJointLimits(static_cast<std::size_t>(j));
            // With limits of +-3.2, a joint at 3.15 also fits at 3.15 - 2 pi = -3.133, so that
            // variant must be a row too; one at 1.0 would land on -5.283 and is not expected. A
            // joint without limits has endless variants and is left out.
            if (limits && shifted[j] >= limits->lower && shifted[j] <= limits->upper) {
              EXPECT_TRUE(contains(all.solutions, shifted, 1e-6)) << "joint " << j;
            }
          }
        }
      }
    }
  }
}

// Every solution a numeric search finds from random starts is among the closed
// form's (a missed branch shows here).
TEST(AnalyticIK, ContainsEveryNumericSolution) {
  for (const std::string name : {"ur5_arm", "kr6_arm", "arm6"}) {
    SCOPED_TRACE(name);
    const auto robot = loadArm(name);
    const AnalyticIKSolver solver(robot, "tool0");
    RobustIKSolver numeric(robot, "tool0");
    numeric.setTimeBudget(0);
    numeric.setMaxAttempts(20);
    const ForwardKinematics fk(robot, "tool0", "");
    std::mt19937_64 generator(5);
    for (int trial = 0; trial < 10; ++trial) {
      const Transform target = fk.compute(randomInLimits(solver.getChain(), generator));
      // An empty seed is accepted and stands for no preference, unlike one of the wrong length,
      // which throws.
      const AllIKSolutions all = solver.solveAll(target, VectorXd());
      for (int start = 0; start < 30; ++start) {
        const RobustIKResult r =
            numeric.solveDetailed(target, randomInLimits(solver.getChain(), generator));
        // A start that did not converge says nothing about missing branches.
        if (!r.status.converged) continue;
        // The tolerance is far wider than the 1e-9 used for closed-form poses, because a numeric
        // answer stops near the target rather than on it. As contains does not wrap angles, an
        // answer found one turn away needs its own row.
        EXPECT_TRUE(contains(all.solutions, r.solution, 1e-3))
            << "trial " << trial << ": " << r.solution.transpose();
      }
    }
  }
}

TEST(AnalyticIK, UnreachableAndNonFiniteTargetsHaveNoSolution) {
  const AnalyticIKSolver solver(loadArm("ur5_arm"), "tool0");
  const Transform far = Transform::fromPositionRPY(Vector3d(3, 0, 0), Vector3d::Zero());
  EXPECT_EQ(solver.solveAll(far, VectorXd()).solutions.rows(), 0);
  Transform nan = Transform::fromPositionRPY(
      Vector3d(std::numeric_limits<double>::quiet_NaN(), 0, 0), Vector3d::Zero());
  const AllIKSolutions none = solver.solveAll(nan, VectorXd());
  EXPECT_EQ(none.solutions.rows(), 0);
  // An empty result still reports closed_form as true, so a caller can tell it from an empty
  // result of the numeric search.
  EXPECT_TRUE(none.closed_form);
}

// Wrist axes 4 and 6 in line: only their sum matters; the solutions still
// reach the target, and the seed's value of the first is kept.
TEST(AnalyticIK, SingularWristKeepsTheSeedsAngle) {
  const auto robot = loadArm("kr6_arm");
  const AnalyticIKSolver solver(robot, "tool0");
  const ForwardKinematics fk(robot, "tool0", "");
  VectorXd q(6);
  // The fifth angle of 0 is what brings axes 4 and 6 into line. Joints 4 and 6 then add up to 0.5
  // - 0.4 = 0.1.
  q << 0.3, -1.2, 0.8, 0.5, 0.0, -0.4;
  const Transform target = fk.compute(q);
  VectorXd seed = q;
  // Moves the seed off q along the free direction: keeping joint 4 at 1.0 forces joint 6 to 0.1 -
  // 1.0 = -0.9.
  seed[3] = 1.0;
  const AllIKSolutions all = solver.solveAll(target, seed);
  ASSERT_GT(all.solutions.rows(), 0);
  for (Eigen::Index i = 0; i < all.solutions.rows(); ++i) {
    EXPECT_LT(poseDistance(fk.compute(row(all.solutions, i)), target), 1e-9);
  }
  // Row 0 is the solution nearest the seed, so it is the one that must keep the seed's angle.
  EXPECT_NEAR(all.solutions(0, 3), 1.0, 1e-6);
  EXPECT_NEAR(all.solutions(0, 3) + all.solutions(0, 5), q[3] + q[5], 1e-6);
}

TEST(AnalyticIK, JointWithoutLimitsTakesTheTurnNearestTheSeed) {
  std::string text = testing::readTextFile(dataFile("ur5_arm"));
  const std::string joint6 = "<joint name=\"joint6\" type=\"revolute\">";
  // A continuous joint has no limits, so joint 6 could be reported at any number of whole turns;
  // the solver has to pick one.
  text.replace(text.find(joint6), joint6.size(), "<joint name=\"joint6\" type=\"continuous\">");
  const auto robot = URDFParser().parseString(text);
  const AnalyticIKSolver solver(robot, "tool0");
  const ForwardKinematics fk(robot, "tool0", "");
  VectorXd q(6);
  q << 0.4, -1.0, 1.2, -0.5, 0.9, 0.3;
  VectorXd seed = q;
  // Two turns and 0.5 rad above q's angle, about 13.366. The equivalent of 0.3 nearest to it is
  // 0.3 + 4 pi, about 12.866, and not the 0.3 that made the target.
  seed[5] = 0.3 + 4 * M_PI + 0.5;
  const AllIKSolutions all = solver.solveAll(fk.compute(q), seed);
  ASSERT_GT(all.solutions.rows(), 0);
  EXPECT_NEAR(all.solutions(0, 5), 0.3 + 4 * M_PI, 1e-6);
  for (Eigen::Index i = 0; i < all.solutions.rows(); ++i) {
    // Among angles a whole turn apart, the nearest to the seed is never more than half a turn
    // away; the small term allows for rounding.
    EXPECT_LE(std::abs(all.solutions(i, 5) - seed[5]), M_PI + 1e-9);
  }
}

TEST(AnalyticIK, SeedOfTheWrongLengthOrNotFiniteIsRefused) {
  const AnalyticIKSolver solver(loadArm("ur5_arm"), "tool0");
  // The arm has six joints, so five values cannot be matched to them.
  EXPECT_THROW(solver.solveAll(Transform(), VectorXd::Zero(5)), std::invalid_argument);
  VectorXd nan_seed = VectorXd::Zero(6);
  // A NaN would make every distance to the seed NaN and leave the solutions without an order, so
  // it has to be refused up front.
  nan_seed[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(solver.solveAll(Transform(), nan_seed), std::invalid_argument);
}

// arm7 has no closed form: the robust search's answers, clustered.
TEST(AnalyticIK, ChainWithoutClosedFormIsEnumerated) {
  const auto robot = loadArm("arm7");
  AnalyticIKSolver solver(robot, "tool");
  ASSERT_FALSE(solver.hasClosedForm());
  // The enumeration runs on the solver's own numeric search, so its limits are set there before
  // solveAll. This is why the solver is not const, unlike in the other tests.
  solver.numericSolver().setTimeBudget(0);
  solver.numericSolver().setMaxAttempts(10);
  const ForwardKinematics fk(robot, "tool", "");
  std::mt19937_64 generator(3);
  const Transform target = fk.compute(randomInLimits(solver.getChain(), generator));
  const AllIKSolutions all = solver.solveAll(target, VectorXd(), 16);
  EXPECT_FALSE(all.closed_form);
  // starts reports the number of starts asked for in the call above.
  EXPECT_EQ(all.starts, 16u);
  ASSERT_GE(all.solutions.rows(), 2);  // a 7-joint arm has a continuum of them
  EXPECT_GE(all.unseen_chance, 0.0);
  EXPECT_LE(all.unseen_chance, 1.0);
  for (Eigen::Index i = 0; i < all.solutions.rows(); ++i) {
    // Looser than the 1e-9 of the closed form, since these rows come from an iterative search that
    // ends within a tolerance.
    EXPECT_LT(poseDistance(fk.compute(row(all.solutions, i)), target), 2e-5);
    for (Eigen::Index j = 0; j < i; ++j) {
      // Rows closer than this in all joints belong to one cluster and must have been reduced to a
      // single row.
      EXPECT_GE((row(all.solutions, j) - row(all.solutions, i)).cwiseAbs().maxCoeff(),
                AnalyticIKSolver::kClusterDistance);
    }
  }
}

// ---- collision-free IK over branches --------------------------------------

// A query that puts every configuration `collides` accepts 1 cm into a table.
class PredicateQuery : public CollisionQuery {
 public:
  explicit PredicateQuery(std::function<bool(const VectorXd&)> collides)
      : collides_(std::move(collides)) {}
  // The margin is ignored: a configuration either collides or does not, whatever clearance the
  // solver asks for.
  bool isColliding(const VectorXd& q, double /*margin*/) override { return collides_(q); }
  std::vector<Proximity> proximities(const VectorXd& q, double /*within*/) override {
    // Must agree with isColliding: the list is empty exactly when the predicate finds the
    // configuration free.
    if (!collides_(q)) return {};
    return {Proximity{"link3", "table", true, -0.01, Vector3d::Zero(), Vector3d::Zero()}};
  }
  std::unique_ptr<CollisionQuery> clone() const override {
    // The clone holds its own copy of the predicate and gives the same answers. The lambdas used
    // here capture nothing, so copies share no state.
    return std::make_unique<PredicateQuery>(collides_);
  }

 private:
  std::function<bool(const VectorXd&)> collides_;
};

// The solver answers with the nearest branch the query passes, without a
// numeric attempt; with every branch colliding, or a task the branches do not
// serve, it searches as before.
TEST(CollisionFreeBranches, NearestFreeBranchBeforeAnySearch) {
  const auto robot = loadArm("ur5_arm");
  const ForwardKinematics fk(robot, "tool0", "");
  const AnalyticIKSolver all_solver(robot, "tool0");
  VectorXd q(6);
  q << 0.4, -1.0, 1.2, -0.5, 0.9, 0.3;
  const Transform target = fk.compute(q);
  // Elbow angles of q's sign collide: the answer is on another branch.
  const auto elbow_like_q = [](const VectorXd& x) { return x[2] > 0.0; };
  // Seeding with q sorts the rows by distance from q, so the first free row found below is the
  // nearest free branch.
  const Eigen::MatrixXd every = all_solver.solveAll(target, q).solutions;
  VectorXd nearest_free;
  for (Eigen::Index i = 0; i < every.rows() && nearest_free.size() == 0; ++i) {
    if (!elbow_like_q(row(every, i))) nearest_free = row(every, i);
  }
  // Still of size 0 if no row was free; stopping here keeps the comparison below from using an
  // empty vector.
  ASSERT_EQ(nearest_free.size(), 6);

  RobustIKSolver solver(robot, "tool0");
  solver.setTimeBudget(0);
  solver.setMaxAttempts(50);
  solver.setCollisionQuery(std::make_shared<PredicateQuery>(elbow_like_q));
  const RobustIKResult found = solver.solveDetailed(target, q);
  EXPECT_TRUE(found.status.converged);
  EXPECT_TRUE(found.collision_checked && found.collision_free);
  // No attempts means that the answer came from the closed-form branches and no numeric search was
  // started.
  EXPECT_EQ(found.attempts, 0u);
  // Same branch and same turn of each joint, not merely another free configuration that reaches
  // the target.
  EXPECT_LT((found.solution - nearest_free).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT(found.position_error, 1e-9);

  // Each case changes one thing from the setup above, either the solver's task or the predicate,
  // so that the branches cannot supply the answer.
  struct Case {
    std::string name;
    std::function<void(RobustIKSolver&)> configure;
    std::function<bool(const VectorXd&)> collides;
  };
  const std::vector<Case> searched = {
      {"every branch collides", [](RobustIKSolver&) {}, [](const VectorXd&) { return true; }},
      {"free axis", [](RobustIKSolver& s) { s.setFreeRotationAxis('z'); }, elbow_like_q},
      {"posture mode", [](RobustIKSolver& s) { s.setSolutionMode(SolutionMode::Posture); },
       elbow_like_q},
  };
  for (const auto& c : searched) {
    SCOPED_TRACE(c.name);
    RobustIKSolver other(robot, "tool0");
    other.setTimeBudget(0);
    other.setMaxAttempts(3);
    c.configure(other);
    other.setCollisionQuery(std::make_shared<PredicateQuery>(c.collides));
    // Only the fact that a search ran is checked, not its outcome: when every configuration
    // collides, no collision-free answer exists to be found.
    EXPECT_GE(other.solveDetailed(target, q).attempts, 1u);
  }
}

}  // namespace
}  // namespace yarvel
