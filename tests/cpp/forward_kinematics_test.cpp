#include "yarvel/forward_kinematics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/example_robots.hpp"
#include "support/log_capture.hpp"
#include "support/robot_files.hpp"
#include "support/test_robots.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;
using testing::makePlanarArmWithTool;
using testing::makeRobot;

VectorXd vec(std::initializer_list<double> values) {
  VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double value : values) v[i++] = value;
  return v;
}

Eigen::Matrix3d rotZ(double a) {
  return Eigen::AngleAxisd(a, Vector3d::UnitZ()).toRotationMatrix();
}

void expectPose(const Transform& actual, const Vector3d& translation,
                const Eigen::Matrix3d& rotation) {
  EXPECT_LT((actual.translation() - translation).norm(), 1e-12) << actual.translation().transpose();
  EXPECT_LT((actual.rotation() - rotation).norm(), 1e-12) << actual.rotation();
}

TEST(ForwardKinematics, PlanarArmEndPose) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  expectPose(fk.compute(vec({M_PI / 2, 0})), Vector3d(0, 2, 0), rotZ(M_PI / 2));
  expectPose(fk.compute(vec({M_PI / 2, -M_PI / 2})), Vector3d(1, 1, 0), rotZ(0));
}

TEST(ForwardKinematics, LinkPosesIncludeFixedJointsAndAgreeWithAllLinks) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  const VectorXd q = vec({M_PI / 2, 0});
  expectPose(fk.computeToLink(q, "tool"), Vector3d(0, 2, 0), rotZ(M_PI / 2));
  expectPose(fk.computeToLink(q, "link2"), Vector3d(0, 1, 0), rotZ(M_PI / 2));
  expectPose(fk.computeToLink(q, "link1"), Vector3d::Zero(), rotZ(M_PI / 2));
  expectPose(fk.computeToLink(q, "base"), Vector3d::Zero(), rotZ(0));

  const auto all = fk.computeAllLinkTransforms(q);
  for (const auto& link : {"base", "link1", "link2", "tool"}) {
    EXPECT_TRUE(all.at(link).asMatrix().isApprox(fk.computeToLink(q, link).asMatrix(), 1e-14))
        << link;
  }
  // The child of actuated joint i, fixed joints before it included.
  expectPose(fk.computeToJointIndex(q, 0), Vector3d::Zero(), rotZ(M_PI / 2));
  expectPose(fk.computeToJointIndex(q, 1), Vector3d(0, 1, 0), rotZ(M_PI / 2));
  expectPose(fk.computeToJointIndex(q, std::numeric_limits<std::size_t>::max()), Vector3d(0, 1, 0),
             rotZ(M_PI / 2));
}

TEST(ForwardKinematics, FixedJointBeforeActuatedJointIsComposed) {
  // base -fixed(+z 1)-> mount -rev Z(+x 1)-> arm: joint 0's child sits at (1, 0, 1).
  const ForwardKinematics fk(
      makeRobot({"base", "mount", "arm"},
                {{"m", JointType::Fixed, "base", "mount", Vector3d(0, 0, 1)},
                 {"j", JointType::Revolute, "mount", "arm", Vector3d(1, 0, 0)}}),
      "arm", "");
  expectPose(fk.computeToJointIndex(vec({0.3}), 0), Vector3d(1, 0, 1), rotZ(0.3));
  expectPose(fk.computeToLink(vec({0.3}), "mount"), Vector3d(0, 0, 1), rotZ(0));
}

TEST(ForwardKinematics, ZeroDofChain) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "link1", "link1");
  EXPECT_TRUE(fk.compute(VectorXd()).asMatrix().isIdentity(0.0));
  const auto all = fk.computeAllLinkTransforms(VectorXd());
  EXPECT_EQ(all.size(), 3u);  // link1 and everything below it
  EXPECT_EQ(all.count("base"), 0u);
}

TEST(ForwardKinematics, SideBranchesSitAtZero) {
  auto robot = makeRobot(
      {"base", "hand", "finger", "tool"},
      {{"wrist", JointType::Revolute, "base", "hand"},
       {"slide", JointType::Prismatic, "hand", "finger", Vector3d(0, 0.1, 0), Vector3d::UnitY()},
       {"tcp", JointType::Fixed, "hand", "tool", Vector3d(0, 0, 0.2)}});
  const ForwardKinematics fk(robot, "tool", "");
  const auto all = fk.computeAllLinkTransforms(vec({M_PI / 2, 99.0}));  // extra entry ignored
  expectPose(all.at("finger"), Vector3d(-0.1, 0, 0), rotZ(M_PI / 2));
  expectPose(all.at("tool"), Vector3d(0, 0, 0.2), rotZ(M_PI / 2));
}

struct SizeCase {
  const char* name;
  std::function<void(const ForwardKinematics&)> call;
  const char* message;
};

class WrongSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WrongSize, ThrowsInvalidArgument) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  try {
    GetParam().call(fk);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongSize,
    ::testing::Values(SizeCase{"ComputeTooLong", [](const auto& fk) { fk.compute(vec({0, 0, 0})); },
                               "Joint angles size (3) does not match number of joints (2)"},
                      SizeCase{"ComputeTooShort", [](const auto& fk) { fk.compute(vec({0})); },
                               "Joint angles size (1) does not match number of joints (2)"},
                      SizeCase{"ToLink", [](const auto& fk) { fk.computeToLink(vec({0}), "tool"); },
                               "Joint angles size does not match number of joints"},
                      SizeCase{"ToUnknownLink",
                               [](const auto& fk) { fk.computeToLink(vec({0, 0}), "nowhere"); },
                               "Target link 'nowhere' not found in kinematic chain"},
                      SizeCase{"AllLinksTooShort",
                               [](const auto& fk) { fk.computeAllLinkTransforms(vec({0})); },
                               "Joint angles size (1) is less than number of actuated joints (2)"}),
    [](const auto& info) { return info.param.name; });

std::shared_ptr<Robot> limitedRobot(JointType type) {
  auto robot = makeRobot({"base", "l1"}, {{"joint1", type, "base", "l1"}});
  robot->getJoint("joint1")->setLimits({-3.14, 3.14, 0, 0});
  return robot;
}

TEST(JointLimits, RevoluteAndPrismaticValuesAreChecked) {
  for (JointType type : {JointType::Revolute, JointType::Prismatic}) {
    const ForwardKinematics fk(limitedRobot(type), "l1", "");
    try {
      fk.compute(vec({3.5}), true);
      FAIL() << "no exception for type " << static_cast<int>(type);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Joint 'joint1' value 3.500000 is out of bounds [-3.140000, 3.140000]");
    }
    EXPECT_NO_THROW(fk.compute(vec({3.14}), true));  // limits are inclusive
    EXPECT_NO_THROW(fk.compute(vec({3.5}), false));  // unchecked unless asked
  }
  const ForwardKinematics continuous(limitedRobot(JointType::Continuous), "l1", "");
  EXPECT_NO_THROW(continuous.compute(vec({3.5}), true));
}

TEST(JointLimits, SizeCheckComesBeforeLimitsAndLimitsBeforeLookup) {
  const ForwardKinematics fk(limitedRobot(JointType::Revolute), "l1", "");
  EXPECT_THROW(fk.computeToLink(vec({9, 9}), "nowhere", true), std::invalid_argument);
  EXPECT_THROW(fk.computeToLink(vec({9}), "nowhere", true), std::runtime_error);
}

TEST(ForwardKinematics, NonFiniteValuesGiveNaNNotACrash) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(fk.compute(vec({bad, 0})).translation().hasNaN());
  }
}

// --- joint motion along the unit axes and behind rotated origins ------------

// Reference pose: the joints' own transforms composed with Transform products.
Transform referencePose(const Robot& robot, const std::vector<std::string>& path,
                        const VectorXd& q) {
  Transform pose;
  Eigen::Index k = 0;
  for (const auto& name : path) {
    const Joint& joint = *robot.getJoint(name);
    pose = pose * joint.getTransform(joint.isActuated() ? q[k++] : 0.0);
  }
  return pose;
}

struct MotionCase {
  const char* name;
  JointType type;
  Vector3d axis;
  Vector3d origin_rpy;
};

void PrintTo(const MotionCase& c, std::ostream* out) { *out << c.name; }

class JointMotion : public ::testing::TestWithParam<MotionCase> {};

// base -rev(tilted)-> a -joint under test-> b -fixed(+0.3, 0.2, 0.1)-> tool: the
// joint sits behind a rotated origin, so a motion applied in the wrong frame or
// about a wrongly signed axis moves the tool elsewhere.
TEST_P(JointMotion, MatchesTheJointsOwnTransform) {
  const auto& c = GetParam();
  const auto robot = makeRobot({"base", "a", "b", "tool"},
                               {{"tilt", JointType::Revolute, "base", "a", Vector3d(0.1, 0, 0.2),
                                 Vector3d(0, 0.6, 0.8), Vector3d(0.3, -0.2, 0.5)},
                                {"j", c.type, "a", "b", Vector3d(0, 0.4, 0), c.axis, c.origin_rpy},
                                {"fix", JointType::Fixed, "b", "tool", Vector3d(0.3, 0.2, 0.1)}});
  const ForwardKinematics fk(robot, "tool", "");
  for (const VectorXd& q : {vec({0.0, 0.0}), vec({0.7, -1.3}), vec({-2.1, 2.9})}) {
    const Transform expected = referencePose(*robot, {"tilt", "j", "fix"}, q);
    EXPECT_LT((fk.compute(q).asMatrix() - expected.asMatrix()).cwiseAbs().maxCoeff(), 1e-14)
        << "q " << q.transpose();
  }
}

// Sines are computed a block of joints at a time, within +-39000 by a vector
// form and beyond it by std::sin: on both sides of that edge, and along a chain
// longer than one block, every joint must get its own angle's motion.
TEST(ForwardKinematics, FarTurnsAndLongChainsMatchTheJointsOwnTransforms) {
  auto robot = std::make_shared<Robot>("long");
  robot->addLink(std::make_shared<Link>("l0"));
  robot->setRootLink("l0");
  std::vector<std::string> path;
  const Vector3d axes[] = {Vector3d::UnitZ(), -Vector3d::UnitY(), Vector3d(0.6, 0, 0.8)};
  for (int i = 1; i <= 20; ++i) {
    const std::string link = "l" + std::to_string(i);
    robot->addLink(std::make_shared<Link>(link));
    path.push_back("j" + std::to_string(i));
    auto joint =
        std::make_shared<Joint>(path.back(), i % 4 == 0 ? JointType::Fixed : JointType::Continuous);
    joint->setParentLink("l" + std::to_string(i - 1));
    joint->setChildLink(link);
    joint->setOrigin(Transform::fromPositionRPY(Vector3d(0.01 * i, 0, 0.02),
                                                Vector3d(i % 2 ? 0.1 * i : 0, 0, 0)));
    joint->setAxis(axes[i % 3]);
    robot->addJoint(joint);
  }
  const ForwardKinematics fk(robot, "l20", "");
  const double angles[] = {38999.5, -39000.5, 1e6, -0.3, 1e12, 2.0};
  VectorXd q(static_cast<Eigen::Index>(fk.getNumJoints()));
  for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = angles[i % 6] + static_cast<double>(i);
  const Transform expected = referencePose(*robot, path, q);
  EXPECT_LT((fk.compute(q).asMatrix() - expected.asMatrix()).cwiseAbs().maxCoeff(), 1e-14);
}

const Vector3d kQuarterRoll(M_PI / 2, 0, 0);
const Vector3d kOblique(0.4, -0.7, 1.1);

const MotionCase kMotionCases[] = {
    MotionCase{"PlusX", JointType::Revolute, Vector3d::UnitX(), kOblique},
    MotionCase{"MinusX", JointType::Revolute, -Vector3d::UnitX(), kOblique},
    MotionCase{"PlusY", JointType::Revolute, Vector3d::UnitY(), kOblique},
    MotionCase{"MinusY", JointType::Continuous, -Vector3d::UnitY(), kOblique},
    MotionCase{"PlusZ", JointType::Revolute, Vector3d::UnitZ(), kOblique},
    MotionCase{"MinusZ", JointType::Revolute, -Vector3d::UnitZ(), kOblique},
    MotionCase{"General", JointType::Revolute, Vector3d(0.6, 0, 0.8), kOblique},
    MotionCase{"PrismaticX", JointType::Prismatic, Vector3d::UnitX(), kQuarterRoll},
    MotionCase{"PrismaticMinusZ", JointType::Prismatic, -Vector3d::UnitZ(), kOblique}};

INSTANTIATE_TEST_SUITE_P(Axes, JointMotion, ::testing::ValuesIn(kMotionCases),
                         [](const auto& info) { return info.param.name; });

class JointMotionBits : public ::testing::TestWithParam<MotionCase> {};

// The end pose takes shortcuts for coordinate axes, for origins turned about
// one, and for identity origins, and promises the plain products all the same
// up to its sines, which come from a vectorised call (a few units in the last
// place from std::sin). Each joint here has either an origin or a motion, never
// both, so that the product of the joints' own transforms groups the factors as
// the end pose does: base -fixed(turned)-> m -rev(tilted axis)-> a -fixed(origin
// under test)-> o -joint under test-> b -fixed-> tool.
TEST_P(JointMotionBits, EqualsProductOfTheJointsOwnTransforms) {
  const auto& c = GetParam();
  const auto robot = makeRobot(
      {"base", "m", "a", "o", "b", "tool"},
      {{"mount", JointType::Fixed, "base", "m", Vector3d(0.1, 0, 0.2), Vector3d::UnitZ(),
        Vector3d(0.3, -0.2, 0.5)},
       {"tilt", JointType::Revolute, "m", "a", Vector3d::Zero(), Vector3d(0, 0.6, 0.8)},
       {"offset", JointType::Fixed, "a", "o", Vector3d(0, 0.4, 0), Vector3d::UnitZ(), c.origin_rpy},
       {"j", c.type, "o", "b", Vector3d::Zero(), c.axis},
       {"fix", JointType::Fixed, "b", "tool", Vector3d(0.3, 0.2, 0.1)}});
  const ForwardKinematics fk(robot, "tool", "");
  // At 2.9, 2.5 and -2.4, (1 - cos) + cos rounds to 1 - 2^-53: the entry on
  // the axis of X, Y or -Z is then not exactly 1.
  for (const VectorXd& q :
       {vec({0.7, -1.3}), vec({-2.1, 2.9}), vec({0.4, 2.5}), vec({2.9, -2.4}), vec({1.1, M_PI})}) {
    const Eigen::Matrix4d expected =
        referencePose(*robot, {"mount", "tilt", "offset", "j", "fix"}, q).asMatrix();
    const Eigen::Matrix4d actual = fk.compute(q).asMatrix();
    EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), 4 * std::numeric_limits<double>::epsilon())
        << "q " << q.transpose() << "\nactual - expected\n"
        << actual - expected;
  }
}

// At zero every joint's motion is the identity, its sine exactly 0 and its
// cosine exactly 1: the pose is, to the last bit, that of the same chain with
// every joint fixed, which has no motion to apply.
TEST_P(JointMotionBits, ZeroGivesExactlyTheOrigins) {
  const auto& c = GetParam();
  const auto chain = [&](JointType tilt, JointType joint) {
    return makeRobot({"base", "a", "b", "tool"},
                     {{"tilt", tilt, "base", "a", Vector3d(0.1, 0, 0.2), Vector3d(0, 0.6, 0.8),
                       Vector3d(0.3, -0.2, 0.5)},
                      {"j", joint, "a", "b", Vector3d(0, 0.4, 0), c.axis, c.origin_rpy},
                      {"fix", JointType::Fixed, "b", "tool", Vector3d(0.3, 0.2, 0.1),
                       Vector3d::UnitZ(), kOblique}});
  };
  const ForwardKinematics fk(chain(JointType::Revolute, c.type), "tool", "");
  const ForwardKinematics fixed(chain(JointType::Fixed, JointType::Fixed), "tool", "");
  EXPECT_EQ(fk.compute(VectorXd::Zero(2)).asMatrix(), fixed.compute(VectorXd()).asMatrix());
}

INSTANTIATE_TEST_SUITE_P(Axes, JointMotionBits, ::testing::ValuesIn(kMotionCases),
                         [](const auto& info) { return info.param.name; });

TEST(ForwardKinematics, PrismaticJointMovesAlongItsOwnRotatedAxis) {
  // The slide's origin is turned a quarter about Z, so its X axis is the base's Y.
  const ForwardKinematics fk(
      makeRobot({"base", "carriage"},
                {{"slide", JointType::Prismatic, "base", "carriage", Vector3d(1, 0, 0),
                  Vector3d::UnitX(), Vector3d(0, 0, M_PI / 2)}}),
      "carriage", "");
  expectPose(fk.compute(vec({0.5})), Vector3d(1, 0.5, 0), rotZ(M_PI / 2));
}

// --- result forms, snapshot and warnings ------------------------------------

TEST(ForwardKinematics, InPlaceAndFlatFormsGiveTheSameValues) {
  const auto robot = testing::loadExampleRobot("arm7");
  const ForwardKinematics fk(robot, "tool", "");
  const VectorXd q = vec({0.3, -0.4, 0.5, 1.2, -0.6, 1.4, 0.7});
  Transform pose;
  fk.compute(q, pose);
  EXPECT_EQ(pose.asMatrix(), fk.compute(q).asMatrix());

  std::vector<Transform> poses;
  fk.computeAllLinkPoses(q, poses);
  const auto& names = fk.getAllLinkNames();
  ASSERT_EQ(poses.size(), names.size());
  EXPECT_EQ(names.front(), "base_link");
  const auto all = fk.computeAllLinkTransforms(q);
  ASSERT_EQ(all.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(poses[i].asMatrix(), all.at(names[i]).asMatrix()) << names[i];
  }
  EXPECT_LT((all.at("tool").asMatrix() - pose.asMatrix()).cwiseAbs().maxCoeff(), 1e-14);
  // Every link of the chain gets bit for bit the pose the chain's own forms give it.
  for (const std::string& link : fk.getChain().getLinkNames()) {
    EXPECT_EQ(all.at(link).asMatrix(), fk.computeToLink(q, link).asMatrix()) << link;
  }
  EXPECT_EQ(all.at("tool").asMatrix(), pose.asMatrix());
}

// The robot of `urdf` with every moving joint made fixed.
std::shared_ptr<Robot> withJointsFixed(std::string urdf) {
  for (const std::string type : {"\"revolute\"", "\"continuous\"", "\"prismatic\""}) {
    for (auto at = urdf.find(type); at != std::string::npos; at = urdf.find(type, at)) {
      urdf.replace(at, type.size(), "\"fixed\"");
    }
  }
  return URDFParser().parseString(urdf);
}

TEST(ForwardKinematics, ZeroGivesExactlyTheOriginsOfEveryBundledArm) {
  for (const auto& example : testing::exampleRobots()) {
    const auto robot = testing::loadExampleRobot(example.name);
    const ForwardKinematics fk(robot, example.end_link, "");
    const ForwardKinematics fixed(withJointsFixed(testing::robotText(example.name)),
                                  example.end_link, "");
    const Eigen::Matrix4d origins = fixed.compute(VectorXd()).asMatrix();
    const VectorXd zero = VectorXd::Zero(static_cast<Eigen::Index>(fk.getNumJoints()));
    EXPECT_EQ(fk.compute(zero).asMatrix(), origins) << example.name;
    Transform pose;
    Eigen::MatrixXd jacobian;
    JacobianCalculator(robot, example.end_link, "").computePoseAndJacobian(zero, pose, jacobian);
    EXPECT_EQ(pose.asMatrix(), origins) << example.name;
  }
}

TEST(ForwardKinematics, JointChangedAfterConstructionChangesNoComputation) {
  const auto robot = makePlanarArmWithTool();
  const ForwardKinematics fk(robot, "tool", "");
  const VectorXd q = vec({0.4, -0.9});
  const Eigen::Matrix4d before = fk.compute(q).asMatrix();

  robot->getJoint("j2")->setOrigin(Transform::fromPositionRPY(Vector3d(5, 0, 0), Vector3d::Zero()));
  robot->getJoint("tool_joint")
      ->setOrigin(Transform::fromPositionRPY(Vector3d(0, 7, 0), Vector3d(0.3, 0, 0)));
  robot->getJoint("j1")->setAxis(Vector3d::UnitX());

  // Every computation of the object still sees the joints as they were.
  EXPECT_EQ(fk.compute(q).asMatrix(), before);
  EXPECT_EQ(fk.computeToLink(q, "tool").asMatrix(), before);
  EXPECT_LT((fk.computeAllLinkTransforms(q).at("tool").asMatrix() - before).norm(), 1e-14);
  EXPECT_EQ(fk.getChain().getStaticTransforms()[1].translation(), Vector3d(1, 0, 0));
  // A new object sees the change.
  const ForwardKinematics rebuilt(robot, "tool", "");
  EXPECT_GT((rebuilt.compute(q).asMatrix() - before).norm(), 1.0);
}

// --- checked entry points ----------------------------------------------------

// The checked entry points and in-place forms refuse short or long vectors the same way.
INSTANTIATE_TEST_SUITE_P(
    CheckedEntryPoints, WrongSize,
    ::testing::Values(
        SizeCase{"LimitsOfEmptyVector", [](const auto& fk) { fk.checkJointLimits(VectorXd()); },
                 "Joint angles size (0) is less than number of actuated joints (2)"},
        SizeCase{"ToJointIndexShort", [](const auto& fk) { fk.computeToJointIndex(vec({0.1}), 1); },
                 "Joint angles size (1) is less than the 2 joints up to joint index 1"},
        SizeCase{"ToJointIndexPastDofShort",
                 [](const auto& fk) { fk.computeToJointIndex(vec({0.1}), 99); },
                 "Joint angles size (1) is less than the 2 joints up to joint index 99"},
        SizeCase{"InPlaceTooLong",
                 [](const auto& fk) {
                   Transform pose;
                   fk.compute(vec({0, 0, 0}), pose);
                 },
                 "Joint angles size (3) does not match number of joints (2)"},
        SizeCase{"FlatPosesTooShort",
                 [](const auto& fk) {
                   std::vector<Transform> poses;
                   fk.computeAllLinkPoses(vec({0}), poses);
                 },
                 "Joint angles size (1) is less than number of actuated joints (2)"}),
    [](const auto& info) { return info.param.name; });

TEST(JointLimits, NaNValueIsOutOfBounds) {
  const ForwardKinematics fk(limitedRobot(JointType::Revolute), "l1", "");
  try {
    fk.compute(vec({std::nan("")}), true);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Joint 'joint1' value nan is out of bounds [-3.140000, 3.140000]");
  }
  EXPECT_THROW(fk.checkJointLimits(vec({std::nan("")})), std::runtime_error);
}

// --- long chains -------------------------------------------------------------

// A chain of `links` links, alternating revolute joints about Z and Y, with a
// fixed gripper branch hanging off every tenth link.
std::shared_ptr<Robot> longChain(int links) {
  auto robot = std::make_shared<Robot>("long");
  robot->addLink(std::make_shared<Link>("l0"));
  robot->setRootLink("l0");
  for (int i = 1; i < links; ++i) {
    const std::string name = "l" + std::to_string(i);
    robot->addLink(std::make_shared<Link>(name));
    auto joint = std::make_shared<Joint>("j" + std::to_string(i), JointType::Revolute);
    joint->setParentLink("l" + std::to_string(i - 1));
    joint->setChildLink(name);
    joint->setOrigin(Transform::fromPositionRPY(Vector3d(0, 0, 0.01), Vector3d::Zero()));
    joint->setAxis(i % 2 ? Vector3d::UnitZ() : Vector3d::UnitY());
    robot->addJoint(joint);
    if (i % 10 == 0) {
      robot->addLink(std::make_shared<Link>("g" + name));
      auto gripper = std::make_shared<Joint>("g" + joint->getName(), JointType::Fixed);
      gripper->setParentLink(name);
      gripper->setChildLink("g" + name);
      robot->addJoint(gripper);
    }
  }
  return robot;
}

// 100,000 links: a walk that scans every joint per link takes minutes here;
// an indexed one takes well under a second.
TEST(ForwardKinematics, HundredThousandLinkChain) {
  getLogger()->set_level(spdlog::level::warn);
  const int links = 100000;
  const auto robot = longChain(links);
  const ForwardKinematics fk(robot, "l" + std::to_string(links - 1), "");
  ASSERT_EQ(fk.getNumJoints(), static_cast<std::size_t>(links - 1));
  const VectorXd q = VectorXd::Zero(links - 1);
  EXPECT_NEAR(fk.compute(q).translation().z(), 0.01 * (links - 1), 1e-6);
  const auto all = fk.computeAllLinkTransforms(q);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(links + (links - 1) / 10));
  const JacobianCalculator jacobian(robot, "l" + std::to_string(links - 1), "");
  EXPECT_EQ(jacobian.compute(q).cols(), links - 1);
  getLogger()->set_level(spdlog::level::info);
}

}  // namespace
}  // namespace yarvel
