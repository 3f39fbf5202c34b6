// The MJCF reader: orientations, units, defaults, includes, joints, geoms,
// sites, equalities, and the inputs it refuses with their messages.
#include "yarvel/mjcf_parser.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"
#include "yarvel/forward_kinematics.hpp"

namespace yarvel {
namespace {

using testing::LogCapture;

const double kPi = 3.14159265358979323846;

// Wraps `body` in a <worldbody> and puts `head` before it as a direct child of <mujoco>. The head
// carries <compiler>, <default> or <equality> elements. An <equality> given this way stands ahead
// of the joints it names, so those cases also need the reader to resolve joint names after it has
// read the bodies. The model name "m" is what the robot's name is checked against.
std::shared_ptr<Robot> parse(const std::string& body, const std::string& head = "") {
  return MJCFParser().parseString("<mujoco model=\"m\">" + head + "<worldbody>" + body +
                                  "</worldbody></mujoco>");
}

// Takes degrees whatever unit the document uses, so the rows written in radians convert with 180 /
// kPi before calling it. The axis need not have unit length.
Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double degrees) {
  return Eigen::AngleAxisd(degrees * kPi / 180.0, axis.normalized()).toRotationMatrix();
}

// Compares the largest absolute difference of any entry with 1e-12, which absorbs the rounding of
// the trigonometry. Vectors, rotations and 4x4 poses all go through here, but both sides must have
// the same shape.
void expectNear(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
  EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-12) << "actual\n"
                                                              << actual << "\nexpected\n"
                                                              << expected;
}

// --- Orientation forms and angle units (the pose of a fixed body "b") ---

struct OrientationCase {
  // Becomes part of the GoogleTest case name, so it may hold letters, digits and underscores but
  // no spaces or hyphens.
  const char* name;
  std::string compiler;
  // Pasted as it stands into the <body> tag, so it has to be a complete attribute with its quotes,
  // or empty for a body without an orientation.
  std::string attribute;
  Eigen::Matrix3d rotation;
};

class Orientation : public ::testing::TestWithParam<OrientationCase> {};

// A body without joints hangs on its parent by a fixed joint named after it with "_fixed" added,
// and that joint's origin is the pose under test. The position 1 2 3 is given in each row to show
// that the orientation does not turn the body's own offset.
TEST_P(Orientation, GivesTheBodyRotation) {
  const OrientationCase& c = GetParam();
  const auto robot = parse("<body name=\"b\" pos=\"1 2 3\" " + c.attribute + "/>", c.compiler);
  const Transform origin = robot->getJoint("b_fixed")->getOrigin();
  expectNear(origin.rotation(), c.rotation);
  expectNear(origin.translation(), Eigen::Vector3d(1, 2, 3));
}

const Eigen::Vector3d kX = Eigen::Vector3d::UnitX();
const Eigen::Vector3d kY = Eigen::Vector3d::UnitY();
const Eigen::Vector3d kZ = Eigen::Vector3d::UnitZ();

// In the mixed sequence zXy with 30 40 50, z gives Rz(30), the upper-case X multiplies from the
// left to Rx(40) * Rz(30), and the lower-case y multiplies from the right by Ry(50). For xyaxes, x
// = (0, 2, 0) scales to (0, 1, 0); removing its share from (-1, 1, 0) leaves y = (-1, 0, 0), and z
// = x cross y = (0, 0, 1), which are the columns of a quarter turn about z.
INSTANTIATE_TEST_SUITE_P(
    Mjcf, Orientation,
    ::testing::Values(
        OrientationCase{"none", "", "", Eigen::Matrix3d::Identity()},
        // w x y z, normalised: 90 degrees about z.
        OrientationCase{"quat", "", "quat=\"1 0 0 1\"", rotationAbout(kZ, 90)},
        OrientationCase{"axisangle_degrees", "", "axisangle=\"0 2 0 30\"", rotationAbout(kY, 30)},
        OrientationCase{"axisangle_radians", "<compiler angle=\"radian\"/>",
                        "axisangle=\"0 0 1 0.5\"", rotationAbout(kZ, 0.5 * 180 / kPi)},
        // Default sequence xyz: each turn about the axes as already turned.
        OrientationCase{"euler_xyz", "", "euler=\"90 90 0\"",
                        rotationAbout(kX, 90) * rotationAbout(kY, 90)},
        // Upper case: axes fixed in the parent, so the later turn multiplies from the left.
        OrientationCase{"euler_XYZ", "<compiler eulerseq=\"XYZ\"/>", "euler=\"90 90 0\"",
                        rotationAbout(kY, 90) * rotationAbout(kX, 90)},
        OrientationCase{"euler_zyx_radians", "<compiler angle=\"radian\" eulerseq=\"zyx\"/>",
                        "euler=\"0.3 0.2 0.1\"",
                        rotationAbout(kZ, 0.3 * 180 / kPi) * rotationAbout(kY, 0.2 * 180 / kPi) *
                            rotationAbout(kX, 0.1 * 180 / kPi)},
        OrientationCase{"euler_mixed", "<compiler eulerseq=\"zXy\"/>", "euler=\"30 40 50\"",
                        rotationAbout(kX, 40) * rotationAbout(kZ, 30) * rotationAbout(kY, 50)},
        // y is made orthogonal to x before z = x cross y.
        OrientationCase{"xyaxes", "", "xyaxes=\"0 2 0 -1 1 0\"", rotationAbout(kZ, 90)},
        OrientationCase{"zaxis", "", "zaxis=\"1 0 0\"", rotationAbout(kY, 90)},
        // Straight down has no shortest turn: a half turn about x.
        OrientationCase{"zaxis_down", "", "zaxis=\"0 0 -2\"", rotationAbout(kX, 180)}),
    [](const auto& info) { return info.param.name; });

// --- Joints: kinds, limits in the compiler's unit, autolimits ---

struct JointCase {
  const char* name;
  std::string compiler;
  // The whole joint element; it must be named "j", the name under which the case looks it up.
  std::string joint;
  JointType type;
  // What the robot should hold after conversion: radians for a hinge, a length for a slide, and
  // none where the joint must end up without limits.
  std::optional<std::pair<double, double>> limits;
};

class JointKind : public ::testing::TestWithParam<JointCase> {};

TEST_P(JointKind, MapsTypeAndLimits) {
  const JointCase& c = GetParam();
  const auto robot = parse("<body name=\"b\">" + c.joint + "</body>", c.compiler);
  const auto joint = robot->getJoint("j");
  ASSERT_TRUE(joint);
  EXPECT_EQ(joint->getType(), c.type);
  EXPECT_EQ(joint->getParentLink(), "world");
  EXPECT_EQ(joint->getChildLink(), "b");
  // Both sides must agree on having limits before either is dereferenced; ASSERT ends the case
  // here, so the block below never reads an empty optional.
  ASSERT_EQ(joint->getLimits().has_value(), c.limits.has_value());
  if (c.limits) {
    EXPECT_NEAR(joint->getLimits()->lower, c.limits->first, 1e-15);
    EXPECT_NEAR(joint->getLimits()->upper, c.limits->second, 1e-15);
  }
}

// A hinge becomes Revolute when its range takes effect and Continuous when it does not. By default
// a range alone is enough to limit the joint; with autolimits off it counts only together with
// limited="true", and limited="false" switches it off in either mode. Degrees are the default
// unit, so "-90 45" must arrive as -pi/2 and pi/4, while "-1 2" under angle="radian" stays as
// written.
INSTANTIATE_TEST_SUITE_P(
    Mjcf, JointKind,
    ::testing::Values(
        JointCase{"hinge_degrees", "", "<joint name=\"j\" range=\"-90 45\"/>", JointType::Revolute,
                  std::make_pair(-kPi / 2, kPi / 4)},
        JointCase{"hinge_radians", "<compiler angle=\"radian\"/>",
                  "<joint name=\"j\" range=\"-1 2\"/>", JointType::Revolute,
                  std::make_pair(-1.0, 2.0)},
        JointCase{"hinge_without_range", "", "<joint name=\"j\"/>", JointType::Continuous,
                  std::nullopt},
        JointCase{"hinge_limited_false", "", "<joint name=\"j\" limited=\"false\" range=\"0 1\"/>",
                  JointType::Continuous, std::nullopt},
        JointCase{"autolimits_off", "<compiler autolimits=\"false\"/>",
                  "<joint name=\"j\" range=\"0 1\"/>", JointType::Continuous, std::nullopt},
        JointCase{"autolimits_off_limited", "<compiler autolimits=\"false\"/>",
                  "<joint name=\"j\" limited=\"true\" range=\"0 90\"/>", JointType::Revolute,
                  std::make_pair(0.0, kPi / 2)},
        // A slide's range is a length: never converted from degrees.
        JointCase{"slide", "", "<joint name=\"j\" type=\"slide\" range=\"-0.5 2\"/>",
                  JointType::Prismatic, std::make_pair(-0.5, 2.0)},
        JointCase{"free", "", "<joint name=\"j\" type=\"free\"/>", JointType::Floating,
                  std::nullopt},
        JointCase{"freejoint", "", "<freejoint name=\"j\"/>", JointType::Floating, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(MjcfJoint, AxisIsNormalisedAndUnnamedElementsGetNumberedNames) {
  // The axis (0, 3, 4) has length 5 and so becomes (0, 0.6, 0.8). Generated joint names count from
  // 0 and generated body names from 1, so joint_0 leads to body_1 and joint_1 to body_2.
  const auto robot = parse("<body><joint axis=\"0 3 4\"/><body><joint/></body></body>");
  expectNear(robot->getJoint("joint_0")->getAxis(), Eigen::Vector3d(0, 0.6, 0.8));
  EXPECT_EQ(robot->getJoint("joint_0")->getChildLink(), "body_1");
  EXPECT_EQ(robot->getJoint("joint_1")->getChildLink(), "body_2");
  EXPECT_EQ(robot->getRootLink(), "world");
  EXPECT_EQ(robot->getName(), "m");
}

// Several joints in one body, each turning about its own anchor in the body
// frame as moved by the joints before it; the body frame is what FK reports.
TEST(MjcfJoint, SeveralJointsInOneBodyMoveAboutTheirAnchors) {
  const auto robot = parse(
      "<body name=\"b\" pos=\"0.1 0.2 0.3\" euler=\"0 0 90\">"
      "<joint name=\"j1\" pos=\"0.5 0 0\" axis=\"0 0 1\"/>"
      "<joint name=\"j2\" type=\"slide\" axis=\"1 0 0\"/>"
      "<joint name=\"j3\" pos=\"0 0.25 0\" axis=\"1 0 0\"/></body>");
  // Each joint needs a child link of its own, so the body turns into a line of links: world, b_j1,
  // b_j2, b_j3 and last b. The link that carries the body's name comes after all its joints,
  // behind the extra joint b_anchor, so that poses asked for "b" include the motion of all three.
  EXPECT_EQ(robot->getJoint("j1")->getChildLink(), "b_j1");
  EXPECT_EQ(robot->getJoint("j2")->getChildLink(), "b_j2");
  EXPECT_EQ(robot->getJoint("j3")->getChildLink(), "b_j3");
  EXPECT_EQ(robot->getJoint("b_anchor")->getChildLink(), "b");

  const Eigen::Vector3d q(0.7, 0.3, -1.1);
  // A turn about a point: move the anchor to the origin, rotate, and move it back, which leaves
  // the anchor itself where it was.
  const auto turn = [](const Eigen::Vector3d& anchor, const Eigen::Vector3d& axis, double angle) {
    return Eigen::Translation3d(anchor) * Eigen::AngleAxisd(angle, axis) *
           Eigen::Translation3d(-anchor);
  };
  // The factors stand in document order, the body's written pose first and then j1, j2 and j3,
  // because each joint acts in the frame left by the ones before it. Joint values are in radians
  // even though the euler attribute is in degrees, hence kPi / 2 for its 90.
  const Eigen::Isometry3d expected =
      Eigen::Translation3d(0.1, 0.2, 0.3) * Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ()) *
      turn(Eigen::Vector3d(0.5, 0, 0), kZ, q[0]) * Eigen::Translation3d(q[1] * kX) *
      turn(Eigen::Vector3d(0, 0.25, 0), kX, q[2]);
  const ForwardKinematics fk(robot, "b", "world");
  expectNear(fk.compute(q).asMatrix(), expected.matrix());
}

// MuJoCo's joint value `ref` is the one at which the body is where it is
// written; the joint keeps MuJoCo's values and range.
TEST(MjcfJoint, RefIsTheValueAtTheWrittenPose) {
  const auto robot = parse(
      "<body name=\"a\" pos=\"1 0 0\"><joint name=\"hinge\" axis=\"0 0 1\" ref=\"90\" "
      "range=\"0 180\"/><body name=\"b\" pos=\"1 0 0\"><joint name=\"slide\" "
      "type=\"slide\" axis=\"1 0 0\" ref=\"0.5\"/></body></body>");
  // The range 0 to 180 degrees stays 0 to pi and is not shifted by the ref of 90.
  EXPECT_NEAR(robot->getJoint("hinge")->getLimits()->upper, kPi, 1e-15);
  const ForwardKinematics fk(robot, "b", "world");
  // Both joints stand at their ref here, pi/2 for the hinge (converted from 90 degrees) and 0.5
  // for the slide (a length, taken as written). Neither displaces anything, so b lies at the sum
  // of the two written offsets, x = 1 + 1 = 2.
  expectNear(
      fk.compute(Eigen::Vector2d(kPi / 2, 0.5)).asMatrix(),
      Transform::fromPositionRPY(Eigen::Vector3d(2, 0, 0), Eigen::Vector3d::Zero()).asMatrix());
  // A quarter turn back, and the slide 0.25 short of its written place.
  expectNear(
      fk.compute(Eigen::Vector2d(0, 0.25)).asMatrix(),
      Transform::fromPositionRPY(Eigen::Vector3d(1, -0.75, 0), Eigen::Vector3d(0, 0, -kPi / 2))
          .asMatrix());
}

// --- Defaults, childclass and class ---

TEST(MjcfDefaults, ClassesNestInheritAndChildclassApplies) {
  // Three levels of defaults: the unnamed top class, "arm" inside it and "wrist" inside "arm".
  // Each level sets just part of the joint attributes, so a wrong parent shows up as a wrong axis
  // or a wrong range in the checks below.
  const std::string defaults =
      "<default><joint axis=\"1 0 0\" range=\"-10 10\"/><geom type=\"box\" size=\"1 1 1\"/>"
      "<default class=\"arm\"><joint range=\"-20 20\"/>"
      "<default class=\"wrist\"><joint axis=\"0 1 0\"/></default></default></default>";
  // "main" has no class in force and falls back to the top defaults. "arm" and "own" get their
  // class from the childclass on b, "own" one body further down, while "wrist" names its class
  // itself.
  const auto robot = parse(
      "<body name=\"a\"><joint name=\"main\"/><geom/>"
      "<body name=\"b\" childclass=\"arm\"><joint name=\"arm\"/>"
      "<body name=\"c\"><joint name=\"wrist\" class=\"wrist\"/>"
      "<joint name=\"own\" range=\"-30 30\" axis=\"0 0 1\"/></body></body></body>",
      defaults);
  const auto degrees = [](double value) { return value * kPi / 180; };
  expectNear(robot->getJoint("main")->getAxis(), kX);
  EXPECT_NEAR(robot->getJoint("main")->getLimits()->upper, degrees(10), 1e-15);
  // The child class keeps the axis of "main" and overrides the range.
  expectNear(robot->getJoint("arm")->getAxis(), kX);
  EXPECT_NEAR(robot->getJoint("arm")->getLimits()->upper, degrees(20), 1e-15);
  // childclass reaches nested bodies; class overrides it; own attributes win.
  expectNear(robot->getJoint("wrist")->getAxis(), kY);
  // The class "wrist" sets no range, so 20 degrees must come from its parent "arm" and not from
  // the 10 of the top class.
  EXPECT_NEAR(robot->getJoint("wrist")->getLimits()->upper, degrees(20), 1e-15);
  expectNear(robot->getJoint("own")->getAxis(), kZ);
  EXPECT_NEAR(robot->getJoint("own")->getLimits()->upper, degrees(30), 1e-15);
  // The bare <geom/> in body a takes both its type and its size from the defaults; a box without
  // three sizes would be refused.
  const auto& geometry = robot->getLink("a")->getCollisions().at(0).geometry;
  EXPECT_EQ(geometry.type, GeometryType::Box);
}

// --- Includes, relative to the including file ---

class MjcfFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name of the running case is part of the path, so the cases of this fixture do not find
    // each other's files.
    directory_ =
        std::filesystem::temp_directory_path() /
        ("yarvel_mjcf_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_ / "parts" / "meshes");
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  // `name` may contain a subdirectory, which must already exist; SetUp() makes "parts" and
  // "parts/meshes". The stream is a temporary that is closed at the end of its statement, so the
  // text is in the file before the path is returned to a caller that parses it.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(directory_ / name) << text;
    return (directory_ / name).string();
  }
  std::filesystem::path directory_;
};

TEST_F(MjcfFiles, IncludesAreRelativeToTheIncludingFile) {
  // The main model sets meshdir and includes one file at the top level and another inside a body.
  // The second include is replaced by the children of its <mujoco> root, which is how the body
  // "hand" ends up below "base".
  const std::string main =
      write("model.xml",
            "<mujoco><compiler meshdir=\"parts/meshes\"/><include file=\"parts/arm.xml\"/>"
            "<worldbody><body name=\"base\"><include file=\"parts/link.xml\"/></body></worldbody>"
            "</mujoco>");
  // "assets.xml" is looked up next to arm.xml in "parts", not next to model.xml. The default axis
  // set here must also reach the joint that comes from link.xml.
  write("parts/arm.xml",
        "<mujoco><include file=\"assets.xml\"/><default><joint axis=\"0 1 0\"/></default>"
        "</mujoco>");
  // The mesh has no name and is therefore known by its file name without the extension, "hand". No
  // hand.stl is ever written: the reader passes on the path without needing the file.
  write("parts/assets.xml",
        "<mujoco><asset><mesh file=\"hand.stl\" scale=\"2 2 2\"/></asset></mujoco>");
  write("parts/link.xml",
        "<mujoco><body name=\"hand\"><joint name=\"j\"/><geom type=\"mesh\" mesh=\"hand\"/>"
        "</body></mujoco>");
  const auto robot = MJCFParser().parseFile(main);
  expectNear(robot->getJoint("j")->getAxis(), kY);
  EXPECT_EQ(robot->getJoint("j")->getParentLink(), "base");
  const Geometry& mesh = robot->getLink("hand")->getCollisions().at(0).geometry;
  EXPECT_EQ(mesh.type, GeometryType::Mesh);
  // The meshdir counts from the main model's directory although the mesh is declared in a file
  // under "parts"; otherwise "parts" would appear twice in the path.
  EXPECT_EQ(mesh.mesh_filename, (directory_ / "parts/meshes/hand.stl").string());
  expectNear(mesh.mesh_scale, Eigen::Vector3d(2, 2, 2));
}

TEST_F(MjcfFiles, IncludeProblemsAreRefused) {
  // The second time round, loop.xml is reached as "parts/../loop.xml", so a plain comparison of
  // unresolved path texts would not notice the repeat.
  write("loop.xml", "<mujoco><include file=\"parts/back.xml\"/></mujoco>");
  write("parts/back.xml", "<mujoco><include file=\"../loop.xml\"/></mujoco>");
  EXPECT_THROW(
      {
        try {
          MJCFParser().parseFile((directory_ / "loop.xml").string());
        } catch (const MJCFParseException& error) {
          // The inner handler checks the start of the message and rethrows, so that EXPECT_THROW
          // can still check the exception's type.
          EXPECT_NE(std::string(error.what()).find("Include cycle: '"), std::string::npos)
              << error.what();
          throw;
        }
      },
      MJCFParseException);
  const std::string missing = write("missing.xml", "<mujoco><include file=\"none.xml\"/></mujoco>");
  try {
    MJCFParser().parseFile(missing);
    FAIL() << "no error";
  } catch (const MJCFParseException& error) {
    const std::string path = (directory_ / "none.xml").string();
    // The path stands twice in the message, once in the prefix naming the included file and once
    // in the error from opening it. In both places it is the full path, resolved against the
    // directory of missing.xml.
    EXPECT_EQ(std::string(error.what()),
              "MJCF parse error: In included file '" + path + "': Could not open file: " + path);
  }
}

// --- Geoms: shapes, sizes, collision filtering ---

TEST(MjcfGeoms, ShapesMapToCollisionGeometry) {
  // Has to exist before the parse, since the warning about the plane is logged while the document
  // is being read.
  LogCapture log(spdlog::level::warn);
  const auto robot = parse(
      "<body name=\"b\">"
      "<geom name=\"box\" type=\"box\" size=\"0.1 0.2 0.3\" pos=\"1 0 0\"/>"
      "<geom name=\"ball\" size=\"0.5\"/>"
      "<geom name=\"can\" type=\"cylinder\" size=\"0.1 0.4\"/>"
      "<geom name=\"pill\" type=\"capsule\" fromto=\"0 0 0 0 0 2\" size=\"0.1\"/>"
      "<geom name=\"look\" type=\"box\" size=\"1 1 1\" contype=\"0\" conaffinity=\"0\" "
      "rgba=\"1 0 0 1\"/>"
      "<geom name=\"floor\" type=\"plane\" size=\"1 1 1\"/></body>");
  const Link& link = *robot->getLink("b");
  // Of the six geoms, the plane appears in neither list, and "look" is visual only because its
  // contype and conaffinity are both 0. That leaves 4 collisions and 5 visuals, in document order.
  // The counts are asserted first because the checks below index into both lists.
  ASSERT_EQ(link.getCollisions().size(), 4u);
  ASSERT_EQ(link.getVisuals().size(), 5u);
  const auto& box = link.getCollisions()[0];
  // MJCF sizes are half extents, so 0.1 0.2 0.3 doubles to 0.2 0.4 0.6, and the cylinder's 0.4
  // below becomes a length of 0.8. A sphere's size is its radius and stays as it is.
  expectNear(box.geometry.box_size, Eigen::Vector3d(0.2, 0.4, 0.6));
  expectNear(box.origin.translation(), kX);
  EXPECT_EQ(link.getCollisions()[1].geometry.sphere_radius, 0.5);
  EXPECT_EQ(link.getCollisions()[2].geometry.cylinder_length, 0.8);
  // The capsule: the enclosing cylinder, centred between its ends.
  const auto& pill = link.getCollisions()[3];
  EXPECT_EQ(pill.geometry.type, GeometryType::Cylinder);
  // The ends lie 2 apart and a cap of radius 0.1 sticks out beyond each, so the enclosing length
  // is 2 + 2 * 0.1 = 2.2. The middle of the segment from z = 0 to z = 2 gives the origin at z = 1.
  EXPECT_NEAR(pill.geometry.cylinder_length, 2.2, 1e-15);
  expectNear(pill.origin.translation(), kZ);
  EXPECT_EQ(link.getVisuals()[4].name, "look");
  expectNear(*link.getVisuals()[4].color, Eigen::Vector4d(1, 0, 0, 1));
  EXPECT_EQ(log.messages("warning"),
            std::vector<std::string>{"Geom 'floor' of type 'plane' is not read"});
}

// --- Sites and frames ---

TEST(MjcfSites, SiteIsAFixedLinkAChainCanEndAt) {
  const auto robot = parse(
      "<body name=\"b\"><joint name=\"j\" axis=\"0 0 1\"/>"
      "<frame pos=\"0 0 1\" euler=\"0 0 90\"><site name=\"tool\" pos=\"1 0 0\"/></frame>"
      "<site pos=\"5 5 5\"/></body>");
  // The <frame> adds no link or joint of its own: its pose is folded into the origin of
  // tool_fixed, and the site hangs directly on b.
  EXPECT_EQ(robot->getJoint("tool_fixed")->getParentLink(), "b");
  const ForwardKinematics fk(robot, "tool", "world");
  Eigen::VectorXd q(1);
  q << kPi / 2;
  // The frame turns the site's offset to +y; the joint turns it on to -x.
  expectNear(fk.compute(q).translation(), Eigen::Vector3d(-1, 0, 1));
  EXPECT_EQ(robot->getLinks().size(), 3u);  // world, b, tool: unnamed sites are left out
}

// --- Equality: linear joint couplings as mimic ---

TEST(MjcfEquality, LinearCouplingIsAMimicOtherwiseAWarning) {
  LogCapture log(spdlog::level::warn);
  const auto robot = parse(
      "<body name=\"a\"><joint name=\"j1\" type=\"slide\"/><body name=\"b\">"
      "<joint name=\"j2\" type=\"slide\"/><body name=\"c\"><joint name=\"j3\" type=\"slide\"/>"
      "<body name=\"d\"><joint name=\"j4\" type=\"slide\"/></body></body></body></body>",
      "<equality><joint joint1=\"j2\" joint2=\"j1\" polycoef=\"0.1 -2 0 0 0\"/>"
      "<joint joint1=\"j3\" joint2=\"j1\"/>"
      "<joint joint1=\"j4\" joint2=\"j1\" polycoef=\"0 1 0.5 0 0\"/></equality>");
  // The first two coefficients are the offset and the multiplier, so "0.1 -2 0 0 0" reads j2 = 0.1
  // - 2 * j1.
  const auto mimic = robot->getJoint("j2")->getMimic();
  ASSERT_TRUE(mimic);
  EXPECT_EQ(mimic->joint, "j1");
  EXPECT_EQ(mimic->multiplier, -2.0);
  EXPECT_EQ(mimic->offset, 0.1);
  // Without a polycoef the coupling is the identity, j3 = j1. The 0.5 on the square of j1 in the
  // third equality has no counterpart in a mimic, so j4 stays independent and a warning is logged.
  EXPECT_EQ(robot->getJoint("j3")->getMimic()->multiplier, 1.0);
  EXPECT_FALSE(robot->getJoint("j4")->getMimic());
  EXPECT_EQ(
      log.messages("warning"),
      std::vector<std::string>{"Equality coupling joint 'j4' to 'j1' is not linear: not read"});
}

// --- Refused inputs, with their messages ---

struct RefusedCase {
  const char* name;
  std::string document;
  // The full text of the error, compared for equality; a change of wording in the reader has to be
  // repeated here.
  std::string message;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, WithItsMessage) {
  try {
    MJCFParser().parseString(GetParam().document);
    // Reached when the document is accepted, which must fail the case too.
    FAIL() << "no error";
  } catch (const MJCFParseException& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

// Builds the same nesting as parse() but returns the text unread, because here the parse has to
// happen inside the try block of the case.
std::string world(const std::string& body, const std::string& head = "") {
  return "<mujoco>" + head + "<worldbody>" + body + "</worldbody></mujoco>";
}

INSTANTIATE_TEST_SUITE_P(
    Mjcf, Refused,
    ::testing::Values(
        RefusedCase{"urdf", "<robot name=\"r\"/>",
                    "MJCF parse error: Missing <mujoco> root element (this is URDF: read it with "
                    "the URDF reader)"},
        RefusedCase{"no_root", "<model/>", "MJCF parse error: Missing <mujoco> root element"},
        RefusedCase{"xml", "<mujoco>\n<worldbody>\n</mujoco>",
                    "MJCF parse error at line 3: XML parse error: Start-end tags mismatch"},
        RefusedCase{"ball", world("<body><joint name=\"j\" type=\"ball\"/></body>"),
                    "MJCF parse error: Joint 'j' is a ball joint: ball joints are not read "
                    "(write three hinges instead)"},
        RefusedCase{"unknown_type", world("<body><joint name=\"j\" type=\"screw\"/></body>"),
                    "MJCF parse error: Unknown joint type 'screw' of joint 'j'"},
        RefusedCase{"nested_free", world("<body><body><freejoint name=\"f\"/></body></body>"),
                    "MJCF parse error: Joint 'f' is free: a free joint must be the only joint of "
                    "a body of the world body"},
        RefusedCase{"limited_without_range",
                    world("<body><joint name=\"j\" limited=\"true\"/></body>"),
                    "MJCF parse error: Joint 'j' is limited but has no 'range'"},
        RefusedCase{"empty_range", world("<body><joint name=\"j\" range=\"1 0\"/></body>"),
                    "MJCF parse error: Joint 'j' has an empty or non-finite range"},
        RefusedCase{"zero_axis", world("<body><joint name=\"j\" axis=\"0 0 0\"/></body>"),
                    "MJCF parse error: Joint 'j' has a zero or non-finite axis"},
        RefusedCase{"unknown_class", world("<body><joint class=\"arm\"/></body>"),
                    "MJCF parse error: Unknown default class 'arm' on <joint>"},
        RefusedCase{"two_orientations", world("<body quat=\"1 0 0 0\" euler=\"0 0 1\"/>"),
                    "MJCF parse error: <body> has both 'quat' and 'euler': give one orientation"},
        RefusedCase{"zero_quat", world("<body quat=\"0 0 0 0\"/>"),
                    "MJCF parse error: <body> quat must be finite and non-zero"},
        RefusedCase{"angle_unit", world("", "<compiler angle=\"grad\"/>"),
                    "MJCF parse error: Compiler angle must be 'degree' or 'radian', not 'grad'"},
        RefusedCase{"eulerseq", world("", "<compiler eulerseq=\"xy\"/>"),
                    "MJCF parse error: Compiler eulerseq must be three of the letters xyzXYZ, not "
                    "'xy'"},
        RefusedCase{"bad_number", world("<body pos=\"1 x 0\"/>"),
                    "MJCF parse error: Invalid number in attribute 'pos' of <body>: '1 x 0'"},
        RefusedCase{"box_size", world("<geom name=\"g\" type=\"box\" size=\"1\"/>"),
                    "MJCF parse error: Geom 'g' of type 'box' needs 3 numbers in 'size'"},
        RefusedCase{"unknown_mesh", world("<geom type=\"mesh\" mesh=\"arm\"/>"),
                    "MJCF parse error: Geom of link 'world' names unknown mesh 'arm'"},
        RefusedCase{"duplicate_mesh",
                    world("",
                          "<asset><mesh file=\"a/hand.stl\"/><mesh name=\"hand\" "
                          "file=\"b.stl\"/></asset>"),
                    "MJCF parse error: Mesh name 'hand' is used twice"},
        RefusedCase{"unknown_equality_joint",
                    world("", "<equality><joint joint1=\"a\" joint2=\"b\"/></equality>"),
                    "MJCF parse error: Equality names unknown joint 'a'"},
        RefusedCase{"duplicate_body", world("<body name=\"a\"/><body name=\"a\"/>"),
                    "MJCF parse error: Robot validation failed: Duplicate link name 'a'"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace yarvel
