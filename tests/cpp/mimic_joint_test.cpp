// Mimic joints: reading <mimic>, what validation refuses, how a chain gives its
// slots to mimic joints (on the chain and off it) and bounds them, and that
// forward kinematics, both Jacobians and the robust IK solver honour the
// coupling on a gripper-like hand and a palletiser-like parallelogram arm.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/numeric_jacobian.hpp"
#include "support/test_robots.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using testing::LogCapture;
using testing::makeRobot;

constexpr double kInf = std::numeric_limits<double>::infinity();

void setMimic(const Robot& robot, const std::string& joint, const std::string& source,
              double multiplier = 1.0, double offset = 0.0) {
  robot.getJoint(joint)->setMimic({source, multiplier, offset});
}

// --- reading <mimic> ----------------------------------------------------------

std::shared_ptr<Robot> parseWithMimic(const std::string& mimic) {
  return URDFParser().parseString(R"(<robot name="r"><link name="a"/><link name="b"/>
    <link name="c"/>
    <joint name="lead" type="revolute"><parent link="a"/><child link="b"/>
      <limit lower="-1" upper="1" effort="1" velocity="1"/></joint>
    <joint name="follow" type="revolute"><parent link="b"/><child link="c"/>
      <limit lower="-1" upper="1" effort="1" velocity="1"/>)" +
                                  mimic + "</joint></robot>");
}

struct MimicReadCase {
  const char* name;
  std::string element;
  std::optional<JointMimic> expected;  ///< none: a parse error
  std::string error;
};

class MimicReading : public ::testing::TestWithParam<MimicReadCase> {};

TEST_P(MimicReading, StoresTheMimicOrRefusesIt) {
  const auto& c = GetParam();
  if (!c.expected) {
    try {
      parseWithMimic(c.element);
      FAIL() << "no error";
    } catch (const URDFParseException& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
    return;
  }
  const auto robot = parseWithMimic(c.element);
  const auto& mimic = robot->getJoint("follow")->getMimic();
  ASSERT_TRUE(mimic);
  EXPECT_EQ(mimic->joint, c.expected->joint);
  EXPECT_EQ(mimic->multiplier, c.expected->multiplier);
  EXPECT_EQ(mimic->offset, c.expected->offset);
  EXPECT_FALSE(robot->getJoint("lead")->getMimic());
}

INSTANTIATE_TEST_SUITE_P(
    Elements, MimicReading,
    ::testing::Values(
        MimicReadCase{"Defaults", R"(<mimic joint="lead"/>)", JointMimic{"lead", 1.0, 0.0}, ""},
        MimicReadCase{"Values", R"(<mimic joint="lead" multiplier=" -2.5e0" offset="0.01"/>)",
                      JointMimic{"lead", -2.5, 0.01}, ""},
        MimicReadCase{"EmptyNumbersTakeTheDefaults",
                      R"(<mimic joint="lead" multiplier="" offset=""/>)",
                      JointMimic{"lead", 1.0, 0.0}, ""},
        MimicReadCase{"NoJointAttribute", R"(<mimic multiplier="2"/>)", std::nullopt,
                      "Joint 'follow' has a <mimic> without a 'joint' attribute"},
        MimicReadCase{"EmptyJointAttribute", R"(<mimic joint=""/>)", std::nullopt,
                      "Joint 'follow' has a <mimic> without a 'joint' attribute"},
        MimicReadCase{"CommaDecimal", R"(<mimic joint="lead" multiplier="0,5"/>)", std::nullopt,
                      "Invalid number in attribute 'multiplier' of <mimic>: '0,5'"},
        MimicReadCase{"NotFinite", R"(<mimic joint="lead" offset="inf"/>)", std::nullopt,
                      "Joint 'follow' has a <mimic> multiplier or offset that is not finite"},
        MimicReadCase{"UnknownJointFailsValidation", R"(<mimic joint="nobody"/>)", std::nullopt,
                      "Robot validation failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- validation -----------------------------------------------------------------

// One joint of each type in a line: a, b (revolute), c (continuous), p
// (prismatic), q (prismatic), f (fixed), fl (floating), pl (planar).
std::shared_ptr<Robot> everyType() {
  return makeRobot({"l0", "la", "lb", "lc", "lp", "lq", "lf", "lfl", "lpl"},
                   {{"a", JointType::Revolute, "l0", "la"},
                    {"b", JointType::Revolute, "la", "lb"},
                    {"c", JointType::Continuous, "lb", "lc"},
                    {"p", JointType::Prismatic, "lc", "lp"},
                    {"q", JointType::Prismatic, "lp", "lq"},
                    {"f", JointType::Fixed, "lq", "lf"},
                    {"fl", JointType::Floating, "lf", "lfl"},
                    {"pl", JointType::Planar, "lfl", "lpl"}});
}

struct MimicLink {
  const char* joint;
  const char* source;
};

struct ValidationCase {
  const char* name;
  std::vector<MimicLink> mimics;
  std::string error;  ///< empty: valid
};

class MimicValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(MimicValidation, RefusesWhatCannotBeFollowed) {
  const auto& c = GetParam();
  const auto robot = everyType();
  for (const auto& link : c.mimics) setMimic(*robot, link.joint, link.source);
  {
    LogCapture log;
    EXPECT_EQ(robot->validate(), c.error.empty());
    EXPECT_EQ(log.messages("error"),
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
  // A chain over every joint refuses the same mimics (a loop may be named from
  // another of its joints).
  if (c.error.empty()) {
    EXPECT_NO_THROW(KinematicChain(robot, "lpl", ""));
  } else if (c.error.find("loop") != std::string::npos) {
    EXPECT_THROW(
        {
          try {
            KinematicChain(robot, "lpl", "");
          } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("in a loop of mimic joints"),
                      std::string::npos);
            throw;
          }
        },
        std::invalid_argument);
  } else {
    try {
      KinematicChain(robot, "lpl", "");
      FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mimics, MimicValidation,
    ::testing::Values(
        ValidationCase{"RevoluteAndContinuousFollowEachOther", {{"b", "a"}, {"a", "c"}}, ""},
        ValidationCase{"ChainOfMimics", {{"c", "b"}, {"b", "a"}, {"q", "p"}}, ""},
        ValidationCase{"FixedJointsMimicIsIgnored", {{"f", "nobody"}}, ""},
        ValidationCase{"Missing", {{"b", "x"}}, "Joint 'b' mimics joint 'x', which does not exist"},
        ValidationCase{"Itself", {{"b", "b"}}, "Joint 'b' mimics itself"},
        ValidationCase{"FixedSource", {{"q", "f"}}, "Joint 'q' mimics joint 'f', which is fixed"},
        ValidationCase{
            "FloatingSource", {{"b", "fl"}}, "Joint 'b' mimics joint 'fl', which is floating"},
        ValidationCase{
            "PlanarMimic", {{"pl", "a"}}, "Joint 'pl' is planar and cannot mimic joint 'a'"},
        ValidationCase{"SlideFollowsTurn",
                       {{"p", "a"}},
                       "Joint 'p' (prismatic) mimics joint 'a' (revolute), which moves in "
                       "another way"},
        ValidationCase{"TurnFollowsSlide",
                       {{"c", "q"}},
                       "Joint 'c' (continuous) mimics joint 'q' (prismatic), which moves in "
                       "another way"},
        ValidationCase{"LoopOfTwo",
                       {{"a", "b"}, {"b", "a"}},
                       "Joint 'a' mimics joint 'b' in a loop of mimic joints"},
        ValidationCase{"LoopOfThreeReachedThroughATail",
                       {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"q", "p"}},
                       "Joint 'a' mimics joint 'b' in a loop of mimic joints"},
        ValidationCase{"TailIntoALoopIsNamedAtTheLoop",
                       {{"a", "b"}, {"b", "c"}, {"c", "b"}},
                       "Joint 'b' mimics joint 'c' in a loop of mimic joints"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MimicJoints, AreActuatedButNotIndependent) {
  const auto robot = everyType();
  setMimic(*robot, "b", "a", 2.0);
  setMimic(*robot, "q", "p");
  setMimic(*robot, "f", "a");
  auto names = [](const std::vector<std::shared_ptr<Joint>>& joints) {
    std::vector<std::string> result;
    for (const auto& joint : joints) result.push_back(joint->getName());
    return result;
  };
  EXPECT_EQ(names(robot->getActuatedJoints()),
            (std::vector<std::string>{"a", "b", "c", "p", "q", "fl", "pl"}));
  EXPECT_EQ(names(robot->getIndependentJoints()),
            (std::vector<std::string>{"a", "c", "p", "fl", "pl"}));
  robot->getJoint("b")->clearMimic();
  EXPECT_EQ(names(robot->getIndependentJoints()),
            (std::vector<std::string>{"a", "b", "c", "p", "fl", "pl"}));
}

// --- fixtures -------------------------------------------------------------------

// A gripper-like hand: a revolute palm and two prismatic fingers, the right one
// mirroring the left (multiplier -1, offset 0.01), with a revolute knuckle on
// the right finger that follows the palm at half speed (multiplier 0.5, offset
// 0.1). The chain to right_tip drives the left finger, which is off the chain,
// through a slot of its own.
std::shared_ptr<Robot> gripper() {
  auto robot = makeRobot(
      {"base", "palm_link", "left", "right", "right_tip"},
      {{"palm", JointType::Revolute, "base", "palm_link", Vector3d(0, 0, 0.1), Vector3d::UnitZ()},
       {"finger_left", JointType::Prismatic, "palm_link", "left", Vector3d(0.05, 0.02, 0.1),
        Vector3d::UnitY()},
       {"finger_right", JointType::Prismatic, "palm_link", "right", Vector3d(0.05, -0.02, 0.1),
        Vector3d(0, 0.6, 0.8), Vector3d(0.1, 0, 0)},
       {"knuckle", JointType::Revolute, "right", "right_tip", Vector3d(0, 0, 0.05),
        Vector3d::UnitX()}});
  robot->getJoint("palm")->setLimits({-2.0, 2.0, 10, 1});
  robot->getJoint("finger_left")->setLimits({0.0, 0.04, 10, 1});
  robot->getJoint("finger_right")->setLimits({-0.02, 0.01});
  robot->getJoint("knuckle")->setLimits({-1.0, 1.0});
  setMimic(*robot, "finger_right", "finger_left", -1.0, 0.01);
  setMimic(*robot, "knuckle", "palm", 0.5, 0.1);
  return robot;
}

// A palletiser-like arm: yaw j1, shoulder j2 and j3 mimicking it with
// multiplier -1, so that the flange stays level whatever j2; wrist j4 turns
// the flange, and a tilting tool joint follows j3 (a chain of mimics:
// 0.5 * (-j2) + 0.2).
std::shared_ptr<Robot> palletiser() {
  auto robot = makeRobot(
      {"base", "l1", "l2", "l3", "flange", "tool"},
      {{"j1", JointType::Revolute, "base", "l1", Vector3d(0, 0, 0.4), Vector3d::UnitZ()},
       {"j2", JointType::Revolute, "l1", "l2", Vector3d(0.1, 0, 0.3), Vector3d::UnitY()},
       {"j3", JointType::Revolute, "l2", "l3", Vector3d(0.9, 0, 0.2), Vector3d::UnitY()},
       {"j4", JointType::Continuous, "l3", "flange", Vector3d(0.2, 0, -0.3), Vector3d::UnitZ()},
       {"tilt", JointType::Revolute, "flange", "tool", Vector3d(0, 0.05, -0.1),
        Vector3d::UnitX()}});
  robot->getJoint("j1")->setLimits({-3.0, 3.0});
  robot->getJoint("j2")->setLimits({-1.2, 1.2});
  robot->getJoint("j3")->setLimits({-1.0, 1.5});
  robot->getJoint("tilt")->setLimits({-1.0, 1.0});
  setMimic(*robot, "j3", "j2", -1.0);
  setMimic(*robot, "tilt", "j3", 0.5, 0.2);
  return robot;
}

// A chain of mimics with an offset at every link: `wrist` follows `elbow`
// (-0.5, 0.1), which follows `shoulder` (2, 0.3), so that wrist = -shoulder -
// 0.05; the inner offset counts times the outer multiplier (-0.15, not 0.3).
std::shared_ptr<Robot> nestedOffsets() {
  auto robot = makeRobot(
      {"base", "a", "b", "c", "tip"},
      {{"shoulder", JointType::Revolute, "base", "a", Vector3d(0, 0, 0.3), Vector3d::UnitZ()},
       {"elbow", JointType::Revolute, "a", "b", Vector3d(0.2, 0, 0.1), Vector3d::UnitY()},
       {"wrist", JointType::Revolute, "b", "c", Vector3d(0.4, 0, 0), Vector3d::UnitX()},
       {"roll", JointType::Continuous, "c", "tip", Vector3d(0.1, 0.1, 0), Vector3d::UnitY()}});
  robot->getJoint("shoulder")->setLimits({-1.0, 1.0});
  robot->getJoint("elbow")->setLimits({-1.5, 1.5});
  robot->getJoint("wrist")->setLimits({-1.0, 1.0});
  setMimic(*robot, "elbow", "shoulder", 2.0, 0.3);
  setMimic(*robot, "wrist", "elbow", -0.5, 0.1);
  return robot;
}

// Two mimics of one source that is off the chain (slot at the first mimic's
// place, shared by both), and a mimic placed before its own source.
std::shared_ptr<Robot> twins() {
  auto robot = makeRobot(
      {"base", "src_link", "a", "b", "c", "tip"},
      {{"src", JointType::Revolute, "base", "src_link", Vector3d(0, 0.3, 0), Vector3d::UnitZ()},
       {"early", JointType::Revolute, "base", "a", Vector3d(0, 0, 0.2), Vector3d::UnitX()},
       {"m1", JointType::Revolute, "a", "b", Vector3d(0.3, 0, 0), Vector3d::UnitY()},
       {"m2", JointType::Revolute, "b", "c", Vector3d(0.3, 0, 0), Vector3d::UnitZ()},
       {"late", JointType::Revolute, "c", "tip", Vector3d(0.2, 0.1, 0), Vector3d(0.6, 0.8, 0)}});
  robot->getJoint("src")->setLimits({-1.0, 1.0});
  robot->getJoint("m1")->setLimits({-1.0, 1.0});
  robot->getJoint("m2")->setLimits({-1.0, 1.0});
  setMimic(*robot, "m1", "src", 2.0);
  setMimic(*robot, "m2", "src", -1.0, 0.5);
  setMimic(*robot, "early", "late", 1.5);
  return robot;
}

// The twins with limits on `early`, a mimic that comes before its source `late`
// on the path: its bounds narrow a slot whose joint is placed after it.
std::shared_ptr<Robot> twinsWithEarlyLimits() {
  auto robot = twins();
  robot->getJoint("early")->setLimits({-0.75, 0.6});
  return robot;
}

struct Bounds {
  double lower;
  double upper;
};

struct SlotCase {
  const char* name;
  std::shared_ptr<Robot> (*robot)();
  const char* end;
  std::vector<std::string> joints;
  std::vector<Bounds> bounds;  ///< +/-inf for none
};

const SlotCase kSlotCases[] = {
    {"GripperRightTip", gripper, "right_tip", {"palm", "finger_left"}, {{-2, 1.8}, {0, 0.03}}},
    {"GripperLeftFinger", gripper, "left", {"palm", "finger_left"}, {{-2, 2}, {0, 0.04}}},
    {"GripperRightFinger", gripper, "right", {"palm", "finger_left"}, {{-2, 2}, {0, 0.03}}},
    {"PalletiserTool",
     palletiser,
     "tool",
     {"j1", "j2", "j4"},
     {{-3, 3}, {-1.2, 1.0}, {-kInf, kInf}}},
    {"PalletiserFlange",
     palletiser,
     "flange",
     {"j1", "j2", "j4"},
     {{-3, 3}, {-1.2, 1.0}, {-kInf, kInf}}},
    {"TwinsTip", twins, "tip", {"src", "late"}, {{-0.5, 0.5}, {-kInf, kInf}}},
    {"MimicBeforeItsSource",
     twinsWithEarlyLimits,
     "tip",
     {"src", "late"},
     {{-0.5, 0.5}, {-0.5, 0.4}}},
    {"NestedOffsetsTip", nestedOffsets, "tip", {"shoulder", "roll"}, {{-0.9, 0.6}, {-kInf, kInf}}},
};

class MimicSlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(MimicSlots, SlotJointsAndBounds) {
  const auto& c = GetParam();
  const KinematicChain chain(c.robot(), c.end, "");
  ASSERT_EQ(chain.getNumJoints(), c.joints.size());
  for (std::size_t i = 0; i < c.joints.size(); ++i) {
    EXPECT_EQ(chain.getJoints()[i]->getName(), c.joints[i]) << i;
    const auto& limits = chain.getJointLimits(i);
    EXPECT_EQ(limits.has_value(), std::isfinite(c.bounds[i].lower)) << i;
    if (limits) {
      // Bounds mapped back through a mimic may round in the last bit.
      EXPECT_NEAR(limits->lower, c.bounds[i].lower, 1e-15) << i;
      EXPECT_NEAR(limits->upper, c.bounds[i].upper, 1e-15) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, MimicSlots, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MimicSlots, LimitsThatLeaveNoValueAreRefused) {
  const auto robot = twins();
  robot->getJoint("m2")->setLimits({1.9, 2.0});  // needs src in [-1.5, -1.4]
  try {
    KinematicChain(robot, "tip", "");
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("Joint 'm2' mimics joint 'src'"), std::string::npos)
        << error.what();
  }
  // A zero multiplier constrains nothing: the joint sits at its offset.
  setMimic(*robot, "m2", "src", 0.0, 1.95);
  const KinematicChain chain(robot, "tip", "");
  EXPECT_EQ(chain.getJointLimits(0)->lower, -0.5);
  EXPECT_EQ(chain.getJointLimits(0)->upper, 0.5);
}

// --- kinematics -----------------------------------------------------------------

// A copy of `robot` with new joint objects and no mimic anywhere.
std::shared_ptr<Robot> decoupled(const Robot& robot) {
  auto copy = std::make_shared<Robot>(robot.getName());
  for (const auto& link : robot.getLinks()) copy->addLink(std::make_shared<Link>(*link));
  copy->setRootLink(robot.getRootLink());
  for (const auto& joint : robot.getJoints()) {
    auto plain = std::make_shared<Joint>(*joint);
    plain->clearMimic();
    copy->addJoint(plain);
  }
  return copy;
}

// The value of `joint` when the chain's joint vector is `q`, following its
// mimics one at a time.
double valueOf(const Robot& robot, const KinematicChain& chain, const Joint& joint,
               const VectorXd& q) {
  if (const auto& mimic = joint.getMimic()) {
    return mimic->multiplier * valueOf(robot, chain, *robot.getJoint(mimic->joint), q) +
           mimic->offset;
  }
  for (std::size_t i = 0; i < chain.getNumJoints(); ++i) {
    if (chain.getJoints()[i].get() == &joint) return q[static_cast<Eigen::Index>(i)];
  }
  ADD_FAILURE() << "joint '" << joint.getName() << "' has no slot";
  return 0.0;
}

// The decoupled chain's joint vector (one entry per actuated joint of the
// path) with every mimic value filled in.
VectorXd expanded(const Robot& robot, const KinematicChain& chain, const VectorXd& q) {
  std::vector<double> values;
  for (const auto& joint : chain.getAllJoints()) {
    if (joint->isActuated()) values.push_back(valueOf(robot, chain, *joint, q));
  }
  return Eigen::Map<VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// Joint vectors inside the chain's bounds (+/-pi where there are none).
std::vector<VectorXd> samplesWithin(const KinematicChain& chain, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<VectorXd> samples;
  for (int s = 0; s < count; ++s) {
    VectorXd q(static_cast<Eigen::Index>(chain.getNumJoints()));
    for (Eigen::Index i = 0; i < q.size(); ++i) {
      const auto& limits = chain.getJointLimits(static_cast<std::size_t>(i));
      std::uniform_real_distribution<double> value(limits ? limits->lower : -M_PI,
                                                   limits ? limits->upper : M_PI);
      q[i] = value(rng);
    }
    samples.push_back(q);
  }
  return samples;
}

void expectSamePose(const Transform& actual, const Transform& expected, double tolerance) {
  EXPECT_LE((actual.asMatrix() - expected.asMatrix()).cwiseAbs().maxCoeff(), tolerance)
      << "actual\n"
      << actual.asMatrix() << "\nexpected\n"
      << expected.asMatrix();
}

class MimicKinematics : public ::testing::TestWithParam<SlotCase> {};

TEST_P(MimicKinematics, PosesAndJacobiansFollowTheCoupling) {
  const auto& c = GetParam();
  const auto robot = c.robot();
  const auto plain = decoupled(*robot);
  const ForwardKinematics fk(robot, c.end, "");
  const ForwardKinematics plain_fk(plain, c.end, "");
  const JacobianCalculator jacobian(robot, c.end, "");
  const KinematicChain& chain = fk.getChain();
  for (const VectorXd& q : samplesWithin(chain, 6, 11)) {
    const VectorXd values = expanded(*robot, chain, q);
    expectSamePose(fk.compute(q), plain_fk.compute(values), 1e-12);
    // Every link below the base, side branches' mimics included.
    const auto poses = fk.computeAllLinkTransforms(q);
    for (const auto& [link, pose] : poses) {
      const ForwardKinematics to_link(robot, link, "");
      const ForwardKinematics plain_to_link(plain, link, "");
      const VectorXd link_q = [&] {
        // The link's own chain may number its slots differently.
        VectorXd own(static_cast<Eigen::Index>(to_link.getNumJoints()));
        for (std::size_t i = 0; i < to_link.getNumJoints(); ++i) {
          own[static_cast<Eigen::Index>(i)] =
              valueOf(*robot, chain, *to_link.getChain().getJoints()[i], q);
        }
        return own;
      }();
      expectSamePose(pose, plain_to_link.compute(expanded(*robot, to_link.getChain(), link_q)),
                     1e-12);
    }
    // Joint values inside the chain's bounds keep every joint within its own.
    EXPECT_NO_THROW(fk.checkJointLimits(q)) << q.transpose();
    for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
      const MatrixXd expected = testing::numericJacobian(fk, q, kind);
      EXPECT_LT((jacobian.compute(q, kind) - expected).cwiseAbs().maxCoeff(), 1e-6)
          << "kind " << static_cast<int>(kind) << " q " << q.transpose();
    }
    MatrixXd j;
    Transform pose;
    jacobian.computePoseAndJacobian(q, pose, j);
    expectSamePose(pose, fk.compute(q), 0.0);
    EXPECT_EQ(j, jacobian.compute(q));
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, MimicKinematics, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MimicKinematics, TheParallelogramKeepsTheFlangeLevel) {
  const ForwardKinematics fk(palletiser(), "flange", "");
  for (const VectorXd& q : samplesWithin(fk.getChain(), 10, 5)) {
    const Vector3d up = fk.compute(q).rotation().col(2);
    EXPECT_LT((up - Vector3d::UnitZ()).norm(), 1e-12) << q.transpose();
  }
}

TEST(MimicKinematics, LimitCheckNamesTheMimicJoint) {
  const ForwardKinematics fk(gripper(), "right_tip", "");
  // palm 1.95: inside its own limits, but the knuckle would be at 1.075.
  try {
    fk.checkJointLimits((VectorXd(2) << 1.95, 0.0).finished());
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("Joint 'knuckle' value 1.075"), std::string::npos)
        << error.what();
  }
}

TEST(MimicKinematics, JointIndexPosesStopAtEachSlotsPlace) {
  // The twins' slots: src at m1's place (path index 1), late at its own (3).
  const auto robot = twins();
  const ForwardKinematics fk(robot, "tip", "");
  const VectorXd q = (VectorXd(2) << 0.3, -0.4).finished();
  expectSamePose(fk.computeToJointIndex(q, 0), fk.computeToLink(q, "b"), 0.0);
  expectSamePose(fk.computeToJointIndex(q, 1), fk.computeToLink(q, "tip"), 0.0);
  expectSamePose(fk.computeToJointIndex(q, 7), fk.computeToLink(q, "tip"), 0.0);
  // `early` reads slot 1 even for the pose at slot 0.
  EXPECT_THROW(fk.computeToJointIndex(VectorXd::Zero(1), 0), std::invalid_argument);
}

// --- inverse kinematics ---------------------------------------------------------

class MimicIK : public ::testing::TestWithParam<SlotCase> {};

TEST_P(MimicIK, SolutionsKeepTheCouplingAndTheLimits) {
  const auto& c = GetParam();
  const auto robot = c.robot();
  const auto plain = decoupled(*robot);
  const ForwardKinematics fk(robot, c.end, "");
  const ForwardKinematics plain_fk(plain, c.end, "");
  const KinematicChain& chain = fk.getChain();
  RobustIKSolver solver(robot, c.end);
  solver.setTimeBudget(0.0);
  // Two joints reaching a full pose have narrow basins: a generous budget,
  // which a converged search does not spend.
  solver.setMaxAttempts(500);
  solver.setRandomSeed(3);
  solver.setNumThreads(2);
  std::vector<Transform> targets;
  for (const VectorXd& q : samplesWithin(chain, 6, 23)) targets.push_back(fk.compute(q));

  auto check = [&](const RobustIKResult& result, const Transform& target) {
    ASSERT_TRUE(result.status.converged)
        << result.status.message << " attempts " << result.attempts << " pos "
        << result.position_error << " ori " << result.orientation_error << " q "
        << result.solution.transpose() << " target\n"
        << target.asMatrix();
    const VectorXd& q = result.solution;
    expectSamePose(fk.compute(q), plain_fk.compute(expanded(*robot, chain, q)), 1e-12);
    EXPECT_LT((fk.compute(q).translation() - target.translation()).norm(), 1e-5);
    for (std::size_t i = 0; i < chain.getNumJoints(); ++i) {
      if (const auto& limits = chain.getJointLimits(i)) {
        EXPECT_GE(q[static_cast<Eigen::Index>(i)], limits->lower);
        EXPECT_LE(q[static_cast<Eigen::Index>(i)], limits->upper);
      }
    }
    // Every joint of the path within its own limits (rounding aside).
    const VectorXd values = expanded(*robot, chain, q);
    Eigen::Index k = 0;
    for (const auto& joint : chain.getAllJoints()) {
      if (!joint->isActuated()) continue;
      const auto& limits = joint->getLimits();
      if (limits && joint->getType() != JointType::Continuous) {
        EXPECT_GE(values[k], limits->lower - 1e-12) << joint->getName();
        EXPECT_LE(values[k], limits->upper + 1e-12) << joint->getName();
      }
      ++k;
    }
  };
  for (const Transform& target : targets) check(solver.solveDetailed(target, {}), target);
  const auto batch = solver.solveBatch(targets, {});
  ASSERT_EQ(batch.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) check(batch[i], targets[i]);
}

INSTANTIATE_TEST_SUITE_P(Chains, MimicIK, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yarvel
