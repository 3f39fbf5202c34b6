// The example robots shipped in robots/: they load, validate, and have the
// structure that the demos, tests and benchmarks rely on.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/robot_files.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using testing::LogCapture;
using testing::robotFile;
using Names = std::vector<std::string>;

// Expected facts about one robot file, filled by aggregate initialisation, so the field order must
// match the initialisers in the instantiation below. chain_joints and chain_axes run in parallel:
// entry i of both describes the same joint.
struct ExampleRobot {
  std::string name;
  std::size_t links;
  // Counts fixed joints too, and equals links minus one in each entry because the robots are
  // trees.
  std::size_t joints;
  std::string end_link;
  Names chain_joints;  ///< actuated joints from the root to end_link
  std::vector<Eigen::Vector3d> chain_axes;
  // Position of end_link in the root link's frame with the joints at 0, including the offsets of
  // fixed joints.
  Eigen::Vector3d end_position_at_zero;
};

// Walks parent joints from `link` up to the root; returns them root first.
std::vector<std::shared_ptr<Joint>> pathToRoot(const Robot& robot, std::string link) {
  // link is taken by value because the loop reuses it as its cursor, and it stops at the link
  // without a parent joint. Inserting at the front turns the upward walk into root-first order,
  // which the pose product in the chain test depends on.
  std::vector<std::shared_ptr<Joint>> path;
  while (const auto joint = robot.getParentJoint(link)) {
    path.insert(path.begin(), joint);
    link = joint->getParentLink();
  }
  return path;
}

// Adds no state and only binds the parameter type, so each TEST_P below runs once per
// ExampleRobot.
class ExampleRobotFile : public ::testing::TestWithParam<ExampleRobot> {};

TEST_P(ExampleRobotFile, LoadsWithoutWarningsAndValidates) {
  const auto& expected = GetParam();
  // Must exist before parsing starts, so that what the parser logs is captured.
  LogCapture log;
  const auto robot = URDFParser().parseFile(robotFile(expected.name));
  EXPECT_EQ(robot->getName(), expected.name);
  EXPECT_EQ(robot->getLinks().size(), expected.links);
  EXPECT_EQ(robot->getJoints().size(), expected.joints);
  EXPECT_TRUE(log.messages("warning").empty());
  EXPECT_TRUE(log.messages("error").empty());
  EXPECT_TRUE(robot->validate());
}

TEST_P(ExampleRobotFile, ChainToEndLinkHasExpectedJointsAxesAndZeroPose) {
  const auto& expected = GetParam();
  const auto robot = URDFParser().parseFile(robotFile(expected.name));
  const auto path = pathToRoot(*robot, expected.end_link);
  // Stops here on an empty path, since front() on an empty vector is undefined.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front()->getParentLink(), robot->getRootLink());

  Names actuated;
  std::vector<Eigen::Vector3d> axes;
  Transform pose;
  for (const auto& joint : path) {
    // Accumulated before the isActuated() check, so fixed joints still move the pose. For planar2,
    // joint2 and the fixed tip_joint add 1 each along x, giving the expected {2, 0, 0}.
    pose = pose * joint->getTransform(0.0);
    if (!joint->isActuated()) continue;
    actuated.push_back(joint->getName());
    axes.push_back(joint->getAxis());
    // Zero must be a legal configuration for tests and demos that start there.
    ASSERT_TRUE(joint->getLimits()) << joint->getName();
    // Strict bounds put zero inside the range, not on its edge. The arm7 fingers, whose lower
    // limit is 0, are not on the path to tool and so are not held to this.
    EXPECT_LT(joint->getLimits()->lower, 0.0) << joint->getName();
    EXPECT_GT(joint->getLimits()->upper, 0.0) << joint->getName();
    EXPECT_GT(joint->getLimits()->velocity, 0.0) << joint->getName();
  }
  EXPECT_EQ(actuated, expected.chain_joints);
  // Fatal on mismatch because the loop indexes both vectors with the same i.
  ASSERT_EQ(axes.size(), expected.chain_axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    EXPECT_TRUE(axes[i].isApprox(expected.chain_axes[i])) << actuated[i];
  }
  // The tolerance is relative to the vectors' norm and covers the whole vector, so the zero
  // components need no separate absolute check.
  EXPECT_TRUE(pose.translation().isApprox(expected.end_position_at_zero, 1e-12))
      << pose.translation().transpose();
}

const Eigen::Vector3d kX = Eigen::Vector3d::UnitX();
const Eigen::Vector3d kY = Eigen::Vector3d::UnitY();
const Eigen::Vector3d kZ = Eigen::Vector3d::UnitZ();

// The lambda makes the robot name the test suffix, for example
// LoadsWithoutWarningsAndValidates/arm7, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Robots, ExampleRobotFile,
    ::testing::Values(
        ExampleRobot{"arm7",
                     13,
                     12,
                     "tool",
                     {"joint1", "joint2", "joint3", "joint4", "joint5", "joint6", "joint7"},
                     {kZ, kY, kZ, -kY, kZ, kY, kZ},
                     {0.088, 0, 0.333 + 0.316 + 0.384 + 0.107 + 0.1}},
        ExampleRobot{"arm6",
                     8,
                     7,
                     "tool0",
                     {"joint1", "joint2", "joint3", "joint4", "joint5", "joint6"},
                     {kZ, kY, kY, kX, kY, kX},
                     {0.302 + 0.072, 0, 0.29 + 0.27 + 0.07}},
        ExampleRobot{"planar2", 4, 3, "tip", {"joint1", "joint2"}, {kZ, kZ}, {2, 0, 0}}),
    [](const auto& info) { return info.param.name; });

// Covers the hand and fingers, which branch off at flange and so are missed by the walk from tool
// to the root.
TEST(Arm7, HasFlangeToolAndPrismaticFingerBranch) {
  const auto robot = URDFParser().parseFile(robotFile("arm7"));
  EXPECT_EQ(robot->getRootLink(), "base_link");
  EXPECT_EQ(robot->getParentJoint("flange")->getType(), JointType::Fixed);
  const auto tool_joint = robot->getJoint("tool_joint");
  ASSERT_TRUE(tool_joint);
  EXPECT_EQ(tool_joint->getParentLink(), "flange");
  EXPECT_TRUE(tool_joint->getOrigin().translation().isApprox(Eigen::Vector3d(0, 0, 0.1)));
  EXPECT_EQ(robot->getParentJoint("hand")->getParentLink(), "flange");

  // side is a std::string so that + concatenates, giving finger_left_joint and finger_right_joint.
  for (const std::string side : {"left", "right"}) {
    const auto finger = robot->getJoint("finger_" + side + "_joint");
    ASSERT_TRUE(finger);
    EXPECT_EQ(finger->getType(), JointType::Prismatic);
    EXPECT_EQ(finger->getParentLink(), "hand");
    EXPECT_EQ(finger->getChildLink(), "finger_" + side);
    ASSERT_TRUE(finger->getLimits());
    EXPECT_EQ(finger->getLimits()->lower, 0.0);
    EXPECT_EQ(finger->getLimits()->upper, 0.04);
  }
  // Seven arm joints plus two fingers; the other three of the twelve joints are not actuated.
  EXPECT_EQ(robot->getActuatedJoints().size(), 9u);
  EXPECT_TRUE(robot->getJoint("joint1")->getDynamics());
}

// The base mesh is named relative to the file, the hand mesh by package URI.
TEST(Arm7, MeshNamesResolveAgainstTheRobotsDirectory) {
  const auto from_file = URDFParser().parseFile(robotFile("arm7"));
  const auto& base_visual = from_file->getLink("base_link")->getVisuals().at(0);
  EXPECT_EQ(base_visual.geometry.type, GeometryType::Mesh);
  // parseFile joins the relative name to the robot file's directory, while the package URI below
  // must come through unchanged.
  EXPECT_EQ(base_visual.geometry.mesh_filename, testing::robotsDir() + "/meshes/link0.stl");
  EXPECT_TRUE(base_visual.geometry.mesh_scale.isApprox(Eigen::Vector3d::Constant(0.001)));
  EXPECT_EQ(from_file->getLink("hand")->getVisuals().at(0).geometry.mesh_filename,
            "package://arm7_description/meshes/hand.dae");

  // Text alone carries no directory, so the relative name stays as written.
  const auto from_string = URDFParser().parseString(testing::robotText("arm7"));
  EXPECT_EQ(from_string->getLink("base_link")->getVisuals().at(0).geometry.mesh_filename,
            "meshes/link0.stl");
}

TEST(Arm7, LinksCarryInertialsAndColouredMaterials) {
  const auto robot = URDFParser().parseFile(robotFile("arm7"));
  for (const auto& link : robot->getLinks()) {
    const bool frame_only = link->getName() == "flange" || link->getName() == "tool";
    // Comparing for equality checks both directions: flange and tool must lack an inertial, and
    // every other link must have one.
    EXPECT_EQ(link->getInertial().has_value(), !frame_only) << link->getName();
    for (const auto& visual : link->getVisuals()) {
      EXPECT_TRUE(visual.material_name && visual.color) << link->getName();
    }
  }
  const auto& collision = robot->getLink("link1")->getCollisions().at(0).geometry;
  EXPECT_EQ(collision.type, GeometryType::Cylinder);
}

TEST(Planar2, MatchesItsDocumentedGeometry) {
  const auto robot = URDFParser().parseFile(robotFile("planar2"));
  EXPECT_EQ(robot->getRootLink(), "base");
  const auto joint1 = robot->getJoint("joint1");
  // Comparing the full matrix also rules out a rotation, which a translation check would miss.
  EXPECT_TRUE(joint1->getOrigin().asMatrix().isApprox(Eigen::Matrix4d::Identity()));
  EXPECT_TRUE(robot->getJoint("joint2")->getOrigin().translation().isApprox(kX));
  EXPECT_TRUE(robot->getJoint("tip_joint")->getOrigin().translation().isApprox(kX));
  EXPECT_EQ(joint1->getLimits()->lower, -3.14);
  EXPECT_EQ(joint1->getLimits()->upper, 3.14);
}

}  // namespace
}  // namespace yarvel
