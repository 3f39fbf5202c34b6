/*
 * Checks the defaults of the plain model records, how a Joint turns its origin, axis and value
 * into a transform, and how Robot::validate() judges links that the root cannot reach. The
 * parameterised suites keep inputs and expected results together in a case struct, which one test
 * body runs. Log output is part of the tested behaviour: a LogCapture is created before the calls
 * under test, and its messages are compared as whole lists, so an extra or missing line fails too.
 */
#include "yarvel/robot_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

#include "support/log_capture.hpp"
#include "support/test_robots.hpp"
#include "yarvel/robot.hpp"

namespace yarvel {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

TEST(Records, DefaultsAreEmpty) {
  const Geometry geometry;
  EXPECT_EQ(geometry.type, GeometryType::Box);
  EXPECT_EQ(geometry.mesh_scale, Vector3d::Ones());
  EXPECT_EQ(geometry.box_size, Vector3d::Zero());
  EXPECT_EQ(geometry.sphere_radius + geometry.cylinder_radius + geometry.cylinder_length, 0.0);
  const Visual visual;
  EXPECT_FALSE(visual.color.has_value());
  EXPECT_FALSE(visual.material_name.has_value());
  EXPECT_EQ(Inertial().inertia, Matrix3d::Zero());
}

TEST(Joint, NewJointHasDefaults) {
  const Joint joint("j", JointType::Revolute);
  EXPECT_EQ(joint.getAxis(), Vector3d::UnitZ());
  EXPECT_TRUE(joint.getOrigin().asMatrix().isIdentity(0.0));
  EXPECT_TRUE(joint.getParentLink().empty() && joint.getChildLink().empty());
  EXPECT_FALSE(joint.getLimits() || joint.getDynamics());
}

TEST(Joint, ActuationByType) {
  // Floating and planar joints count as actuated although getTransform() treats them as fixed.
  const std::pair<JointType, bool> cases[] = {
      {JointType::Fixed, false},    {JointType::Revolute, true}, {JointType::Continuous, true},
      {JointType::Prismatic, true}, {JointType::Floating, true}, {JointType::Planar, true}};
  for (const auto& [type, actuated] : cases) {
    EXPECT_EQ(Joint("j", type).isActuated(), actuated) << static_cast<int>(type);
  }
}

TEST(Joint, SetLimitsReplacesAllValues) {
  Joint joint("j", JointType::Revolute);
  joint.setLimits({-1, 1, 2, 3});
  // The zeros matter: a setter that skipped zero values would leave the effort of the first call
  // in place.
  joint.setLimits({-0.5, 0.5, 0, 0});
  EXPECT_EQ(joint.getLimits()->lower, -0.5);
  EXPECT_EQ(joint.getLimits()->effort, 0.0);
}

struct MotionCase {
  const char* name;
  JointType type;
  Vector3d axis;
  Transform origin;
  double q;
  Matrix3d rotation;
  Vector3d translation;
};

// The quarter turn about x takes y to z and z to -y, so a joint moving along its own z moves along
// the parent's -y.
Transform originAboutX() {
  return Transform::fromPositionRPY(Vector3d(0.5, 0.1, 0.2), Vector3d(M_PI / 2, 0, 0));
}

// The list must hold nine values in row order; the loops read that many without looking at the
// list's length.
Matrix3d rows(std::initializer_list<double> values) {
  Matrix3d m;
  auto it = values.begin();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = *it++;
  return m;
}

class JointMotion : public ::testing::TestWithParam<MotionCase> {};

TEST_P(JointMotion, ComposesOriginThenMotion) {
  const auto& c = GetParam();
  Joint joint("j", c.type);
  joint.setAxis(c.axis);
  joint.setOrigin(c.origin);
  const Transform t = joint.getTransform(c.q);
  // The largest absolute difference is held against a small bound because cos(M_PI / 2) is about
  // 6e-17 in doubles, not 0.
  EXPECT_LT((t.rotation() - c.rotation).cwiseAbs().maxCoeff(), 1e-12) << t.rotation();
  EXPECT_LT((t.translation() - c.translation).cwiseAbs().maxCoeff(), 1e-12)
      << t.translation().transpose();
}

// Turning by 0.3 after the origin's quarter turn about the same axis makes pi/2 + 0.3 in all,
// whose cosine is -sin(0.3) and whose sine is cos(0.3): hence -s3 and c3 in the expected matrix.
const double s3 = std::sin(0.3), c3 = std::cos(0.3);
// PrismaticUnnormalisedAxis slides by 0.5 * (0, 0, 2) = (0, 0, 1), which the origin turns into (0,
// -1, 0); added to (0.5, 0.1, 0.2) this gives (0.5, -0.9, 0.2). RevoluteUnnormalisedAxis follows
// the axis-angle formula without dividing out the axis length: at a quarter turn the cosine is 0,
// the sine term gives -2 and 2, and the axis's outer product gives 2 * 2 = 4 in the last corner.
INSTANTIATE_TEST_SUITE_P(
    Types, JointMotion,
    ::testing::Values(
        MotionCase{"RevoluteQuarterTurn", JointType::Revolute, Vector3d::UnitZ(), Transform(),
                   M_PI / 2, rows({0, -1, 0, 1, 0, 0, 0, 0, 1}), Vector3d::Zero()},
        MotionCase{"ContinuousAfterRotatedOrigin", JointType::Continuous, Vector3d::UnitX(),
                   originAboutX(), 0.3, rows({1, 0, 0, 0, -s3, -c3, 0, c3, -s3}),
                   Vector3d(0.5, 0.1, 0.2)},
        // The axis is used as stored: length 2 moves twice as far.
        MotionCase{"PrismaticUnnormalisedAxis", JointType::Prismatic, Vector3d(0, 0, 2),
                   originAboutX(), 0.5, originAboutX().rotation(), Vector3d(0.5, -0.9, 0.2)},
        // The slide is along the axis as seen in the joint frame, i.e. after the
        // origin's rotation (here yaw by 90 degrees turns X into Y).
        MotionCase{"PrismaticAlongRotatedJointFrame", JointType::Prismatic, Vector3d::UnitX(),
                   Transform::fromPositionRPY(Vector3d(1, 2, 3), Vector3d(0, 0, M_PI / 2)), 0.3,
                   rows({0, -1, 0, 1, 0, 0, 0, 0, 1}), Vector3d(1, 2.3, 3)},
        MotionCase{"RevoluteUnnormalisedAxis", JointType::Revolute, Vector3d(0, 0, 2), Transform(),
                   M_PI / 2, rows({0, -2, 0, 2, 0, 0, 0, 0, 4}), Vector3d::Zero()},
        MotionCase{"FixedIgnoresValue", JointType::Fixed, Vector3d::UnitZ(), originAboutX(), 1.0,
                   originAboutX().rotation(), Vector3d(0.5, 0.1, 0.2)}),
    [](const auto& info) { return info.param.name; });

// The warning is per joint object: once however often it is asked, once for
// each of two joints, and not again from a copy of a joint that has warned
// (while a copy made before the first call still warns once).
TEST(Joint, UnsupportedTypesActAsFixedAndWarnOncePerJoint) {
  static_assert(std::is_copy_constructible_v<Joint> && std::is_copy_assignable_v<Joint>);
  testing::LogCapture log;
  for (JointType type : {JointType::Floating, JointType::Planar}) {
    Joint joint("j", type);
    joint.setOrigin(originAboutX());
    // Taken before the first call, so it has not warned yet. Being const, it also requires
    // getTransform() to be callable on a const joint.
    const Joint copied_before = joint;
    for (int call = 0; call < 3; ++call) {
      EXPECT_TRUE(joint.getTransform(0.7).asMatrix().isApprox(originAboutX().asMatrix()));
    }
    Joint copied_after = joint;
    copied_after.getTransform(0.1);
    Joint assigned("k", type);
    assigned = joint;
    assigned.getTransform(0.1);
    copied_before.getTransform(0.1);
    copied_before.getTransform(0.2);
  }
  // Two lines per type: one from the first of joint's three calls and one from copied_before's
  // first call. copied_after and assigned took over the warned state and stay silent.
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{
                "Joint type 4 not fully supported yet", "Joint type 4 not fully supported yet",
                "Joint type 5 not fully supported yet", "Joint type 5 not fully supported yet"}));
}

// Links the root cannot reach are searched for cycles from each such link in
// turn, in the robot's link order. Listed child first, a subtree's leaf is
// searched before its parent, whose search then meets a link seen before but
// not on its own path: that is no cycle.
struct SubtreeCase {
  const char* name;
  std::shared_ptr<Robot> robot;
  bool valid;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SubtreeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SubtreeCase& c, std::ostream* out) { *out << c.name; }

class DisconnectedSubtree : public ::testing::TestWithParam<SubtreeCase> {};

TEST_P(DisconnectedSubtree, IsACycleOnlyWhenItLoops) {
  testing::LogCapture log;
  EXPECT_EQ(GetParam().robot->validate(), GetParam().valid);
  EXPECT_EQ(log.messages("error"), GetParam().errors);
  EXPECT_EQ(log.messages("warning"), GetParam().warnings);
}

testing::JointDescription fixed(const char* name, const char* parent, const char* child) {
  return {name, JointType::Fixed, parent, child};
}

// Only the top of a cut-off subtree is named in the warnings: 'mid' and 'leaf' have parent joints,
// 'top' has none. In the loop case, c and p are searched without finding a cycle, then x leads to
// y and back to x; the error comes without a warning about p.
INSTANTIATE_TEST_SUITE_P(
    Robots, DisconnectedSubtree,
    ::testing::Values(SubtreeCase{"ChildListedFirst",
                                  testing::makeRobot({"base", "c", "p"}, {fixed("pc", "p", "c")}),
                                  true,
                                  {},
                                  {"Link 'p' is disconnected from kinematic tree"}},
                      SubtreeCase{"ChainListedLeafFirst",
                                  testing::makeRobot({"base", "leaf", "mid", "top"},
                                                     {fixed("tm", "top", "mid"),
                                                      fixed("ml", "mid", "leaf")}),
                                  true,
                                  {},
                                  {"Link 'top' is disconnected from kinematic tree"}},
                      SubtreeCase{"LoopAfterChildListedFirst",
                                  testing::makeRobot({"base", "c", "p", "x", "y"},
                                                     {fixed("pc", "p", "c"), fixed("xy", "x", "y"),
                                                      fixed("yx", "y", "x")}),
                                  false,
                                  {"Cycle detected in kinematic tree at link 'x'"},
                                  {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace yarvel
