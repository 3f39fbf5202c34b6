// Well-formed link and joint elements and the model values they yield.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/log_capture.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using testing::LogCapture;
using Lines = std::vector<std::string>;

const double kHalfSqrt2 = std::sqrt(0.5);

// The only link of a robot whose link element has the given body.
std::shared_ptr<const Link> parseLink(const std::string& body,
                                      const std::string& base_directory = "") {
  URDFParser parser;
  parser.setBaseDirectory(base_directory);
  const auto robot =
      parser.parseString(R"(<robot name="r"><link name="base">)" + body + "</link></robot>");
  return robot->getLink("base");
}

// Joint "j" of the given type between links a and b, with the given body.
std::shared_ptr<const Joint> parseJoint(const std::string& type, const std::string& body) {
  const auto robot = URDFParser().parseString(
      R"(<robot name="r"><link name="a"/><link name="b"/><joint name="j" type=")" + type +
      R"("><parent link="a"/><child link="b"/>)" + body + "</joint></robot>");
  return robot->getJoint("j");
}

void expectNear(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  EXPECT_TRUE(actual.isApprox(expected, 1e-12) || (actual - expected).norm() < 1e-12)
      << "actual\n"
      << actual << "\nexpected\n"
      << expected;
}

// --- Origins (read the same way for joints, inertials, visuals, collisions) ---

struct OriginCase {
  const char* name;
  std::string origin;
  Eigen::Vector3d position;
  Eigen::Matrix3d rotation;
};

class OriginElement : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginElement, GivesPose) {
  const Transform pose = parseJoint("fixed", GetParam().origin)->getOrigin();
  expectNear(pose.translation(), GetParam().position);
  expectNear(pose.rotation(), GetParam().rotation);
}

Eigen::Matrix3d rotZ(double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

const Eigen::Matrix3d kIdentity = Eigen::Matrix3d::Identity();

INSTANTIATE_TEST_SUITE_P(
    Joints, OriginElement,
    ::testing::Values(
        OriginCase{"Absent", "", Eigen::Vector3d::Zero(), kIdentity},
        OriginCase{"NoAttributes", "<origin/>", Eigen::Vector3d::Zero(), kIdentity},
        OriginCase{"EmptyAttributes", R"(<origin xyz="" rpy=""/>)", Eigen::Vector3d::Zero(),
                   kIdentity},
        OriginCase{"OnlyXyz", R"(<origin xyz="1 2 3"/>)", {1, 2, 3}, kIdentity},
        OriginCase{"OnlyYaw", R"(<origin rpy="0 0 1.5707963267948966"/>)", Eigen::Vector3d::Zero(),
                   rotZ(M_PI / 2)},
        // Fixed axes: roll about X first, then yaw about Z.
        OriginCase{"RollThenYaw",
                   R"(<origin xyz="0.5 0 0" rpy="1.5707963267948966 0 3.141592653589793"/>)",
                   {0.5, 0, 0},
                   (Eigen::Matrix3d() << -1, 0, 0, 0, 0, 1, 0, 1, 0).finished()},
        OriginCase{"ExtraNumbersIgnored", R"(<origin xyz="1 2 3 4"/>)", {1, 2, 3}, kIdentity},
        OriginCase{"MissingNumbersAreZero", R"(<origin xyz="1 2"/>)", {1, 2, 0}, kIdentity},
        OriginCase{
            "UnreadableNumberAndRestAreZero", R"(<origin xyz="1 x 3"/>)", {1, 0, 0}, kIdentity},
        OriginCase{"ExtraWhiteSpace", "<origin xyz=\"  1\t\t2 \n 3 \"/>", {1, 2, 3}, kIdentity}),
    [](const auto& info) { return info.param.name; });

// --- Number attributes (strtod semantics, 0 when absent or unreadable) ---

struct NumberCase {
  const char* name;
  std::string mass_element;
  double mass;
};

class NumberAttribute : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberAttribute, ReadsLongestNumericPrefix) {
  const auto link = parseLink("<inertial>" + GetParam().mass_element + "</inertial>");
  ASSERT_TRUE(link->getInertial());
  EXPECT_DOUBLE_EQ(link->getInertial()->mass, GetParam().mass);
}

INSTANTIATE_TEST_SUITE_P(Masses, NumberAttribute,
                         ::testing::Values(NumberCase{"Plain", R"(<mass value="2.5"/>)", 2.5},
                                           NumberCase{"TrailingText", R"(<mass value="2.5abc"/>)",
                                                      2.5},
                                           NumberCase{"NoNumber", R"(<mass value="abc"/>)", 0.0},
                                           NumberCase{"LeadingSpace", R"(<mass value="  3"/>)", 3},
                                           NumberCase{"Exponent", R"(<mass value="1e-3"/>)", 1e-3},
                                           NumberCase{"Negative", R"(<mass value="-4"/>)", -4},
                                           NumberCase{"Empty", R"(<mass value=""/>)", 0.0},
                                           NumberCase{"AttributeAbsent", "<mass/>", 0.0},
                                           NumberCase{"ElementAbsent", "", 0.0}),
                         [](const auto& info) { return info.param.name; });

// --- Inertials ---

TEST(InertialElement, BuildsSymmetricInertiaMatrixAndOrigin) {
  const auto link = parseLink(R"(<inertial><origin xyz="0 0 0.5"/><mass value="3"/>
      <inertia ixx="1" iyy="2" izz="3" ixy="0.1" ixz="0.2" iyz="0.3"/></inertial>)");
  const auto& inertial = link->getInertial();
  ASSERT_TRUE(inertial);
  EXPECT_DOUBLE_EQ(inertial->mass, 3.0);
  expectNear(inertial->origin.translation(), Eigen::Vector3d(0, 0, 0.5));
  expectNear(inertial->inertia,
             (Eigen::Matrix3d() << 1, 0.1, 0.2, 0.1, 2, 0.3, 0.2, 0.3, 3).finished());
}

TEST(InertialElement, MissingPartsStayAtDefaults) {
  const auto without_mass = parseLink(R"(<inertial><inertia ixx="1" iyy="1" izz="1"/></inertial>)");
  ASSERT_TRUE(without_mass->getInertial());
  EXPECT_EQ(without_mass->getInertial()->mass, 0.0);
  expectNear(without_mass->getInertial()->inertia, Eigen::Matrix3d::Identity());

  const auto empty = parseLink("<inertial/>");
  ASSERT_TRUE(empty->getInertial());
  EXPECT_EQ(empty->getInertial()->mass, 0.0);
  expectNear(empty->getInertial()->inertia, Eigen::Matrix3d::Zero());
  expectNear(empty->getInertial()->origin.asMatrix(), Eigen::Matrix4d::Identity());
}

TEST(LinkElement, NameOnlyGivesEmptyLink) {
  const auto link = parseLink("");
  EXPECT_EQ(link->getName(), "base");
  EXPECT_FALSE(link->getInertial());
  EXPECT_TRUE(link->getVisuals().empty());
  EXPECT_TRUE(link->getCollisions().empty());
}

// --- Geometry ---

struct GeometryCase {
  const char* name;
  std::string shapes;
  std::function<void(const Geometry&)> check;
};

class GeometryElement : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryElement, GivesShape) {
  const std::string geometry = "<geometry>" + GetParam().shapes + "</geometry>";
  const auto link =
      parseLink("<visual>" + geometry + "</visual><collision>" + geometry + "</collision>");
  ASSERT_EQ(link->getVisuals().size(), 1u);
  ASSERT_EQ(link->getCollisions().size(), 1u);
  GetParam().check(link->getVisuals()[0].geometry);
  GetParam().check(link->getCollisions()[0].geometry);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GeometryElement,
    ::testing::Values(
        GeometryCase{"Box", R"(<box size="0.1 0.2 0.3"/>)",
                     [](const Geometry& g) {
                       EXPECT_EQ(g.type, GeometryType::Box);
                       expectNear(g.box_size, Eigen::Vector3d(0.1, 0.2, 0.3));
                     }},
        GeometryCase{"Cylinder", R"(<cylinder radius="0.05" length="0.4"/>)",
                     [](const Geometry& g) {
                       EXPECT_EQ(g.type, GeometryType::Cylinder);
                       EXPECT_DOUBLE_EQ(g.cylinder_radius, 0.05);
                       EXPECT_DOUBLE_EQ(g.cylinder_length, 0.4);
                     }},
        GeometryCase{"CylinderWithoutLength", R"(<cylinder radius="0.05"/>)",
                     [](const Geometry& g) {
                       EXPECT_EQ(g.type, GeometryType::Cylinder);
                       EXPECT_EQ(g.cylinder_length, 0.0);
                     }},
        GeometryCase{"Sphere", R"(<sphere radius="0.2"/>)",
                     [](const Geometry& g) {
                       EXPECT_EQ(g.type, GeometryType::Sphere);
                       EXPECT_DOUBLE_EQ(g.sphere_radius, 0.2);
                     }},
        GeometryCase{"NegativeSizeAccepted", R"(<sphere radius="-1"/>)",
                     [](const Geometry& g) { EXPECT_EQ(g.sphere_radius, -1.0); }},
        // Shapes are tried box, cylinder, sphere, mesh, whatever the document order.
        GeometryCase{"SphereAndBoxIsBox", R"(<sphere radius="1"/><box size="1 1 1"/>)",
                     [](const Geometry& g) { EXPECT_EQ(g.type, GeometryType::Box); }},
        GeometryCase{"UnknownShapeBeforeKnownOne", R"(<capsule/><mesh filename="m.stl"/>)",
                     [](const Geometry& g) { EXPECT_EQ(g.type, GeometryType::Mesh); }},
        GeometryCase{"MeshDefaultScale", R"(<mesh filename="m.stl"/>)",
                     [](const Geometry& g) {
                       EXPECT_EQ(g.type, GeometryType::Mesh);
                       EXPECT_EQ(g.mesh_filename, "m.stl");
                       expectNear(g.mesh_scale, Eigen::Vector3d::Ones());
                     }},
        GeometryCase{"MeshScale", R"(<mesh filename="m.stl" scale="0.001 0.002 0.003"/>)",
                     [](const Geometry& g) {
                       expectNear(g.mesh_scale, Eigen::Vector3d(0.001, 0.002, 0.003));
                     }},
        GeometryCase{"MeshEmptyScaleKeepsOnes", R"(<mesh filename="m.stl" scale=""/>)",
                     [](const Geometry& g) { expectNear(g.mesh_scale, Eigen::Vector3d::Ones()); }}),
    [](const auto& info) { return info.param.name; });

struct MeshNameCase {
  const char* name;
  std::string base_directory;
  std::string filename;
  std::string resolved;
};

class MeshFileName : public ::testing::TestWithParam<MeshNameCase> {};

TEST_P(MeshFileName, IsResolvedAgainstBaseDirectory) {
  const auto link = parseLink(
      R"(<visual><geometry><mesh filename=")" + GetParam().filename + R"("/></geometry></visual>)",
      GetParam().base_directory);
  EXPECT_EQ(link->getVisuals().at(0).geometry.mesh_filename, GetParam().resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Names, MeshFileName,
    ::testing::Values(
        MeshNameCase{"Relative", "/robots/arm", "meshes/link1.stl", "/robots/arm/meshes/link1.stl"},
        MeshNameCase{"Backslashes", "/robots/arm", "meshes\\link1.stl",
                     "/robots/arm/meshes/link1.stl"},
        MeshNameCase{"BaseWithTrailingSlash", "/robots/arm/", "link1.stl", "/robots/arm/link1.stl"},
        MeshNameCase{"RelativeBase", "robots/arm", "link1.stl", "robots/arm/link1.stl"},
        MeshNameCase{"DotSegmentsKept", "/robots/arm", "../shared/link1.stl",
                     "/robots/arm/../shared/link1.stl"},
        MeshNameCase{"PackageUri", "/robots/arm", "package://arm/meshes/link1.stl",
                     "package://arm/meshes/link1.stl"},
        MeshNameCase{"FileUri", "/robots/arm", "file:///data/link1.stl", "file:///data/link1.stl"},
        MeshNameCase{"Absolute", "/robots/arm", "/data/link1.stl", "/data/link1.stl"},
        MeshNameCase{"EmptyBase", "", "meshes\\link1.stl", "meshes\\link1.stl"}),
    [](const auto& info) { return info.param.name; });

// --- Visuals and materials ---

TEST(VisualElement, ReadsNameOriginAndMaterialAsWritten) {
  const auto link = parseLink(R"(
      <visual name="shell"><origin xyz="0 0 1"/><geometry><sphere radius="1"/></geometry>
        <material name="steel"/></visual>
      <visual><geometry><box size="1 1 1"/></geometry>
        <material name="red"><color rgba="1 0 0 1"/></material></visual>
      <visual><geometry><box size="1 1 1"/></geometry>
        <material><color rgba="0.5 0.5"/></material></visual>
      <visual><geometry><box size="1 1 1"/></geometry></visual>)");
  const auto& visuals = link->getVisuals();
  ASSERT_EQ(visuals.size(), 4u);

  EXPECT_EQ(visuals[0].name, "shell");
  expectNear(visuals[0].origin.translation(), Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(visuals[0].material_name, std::optional<std::string>("steel"));
  EXPECT_FALSE(visuals[0].color);  // named materials are not looked up

  EXPECT_EQ(visuals[1].name, "");
  EXPECT_EQ(visuals[1].geometry.type, GeometryType::Box);  // document order kept
  ASSERT_TRUE(visuals[1].color);
  expectNear(*visuals[1].color, Eigen::Vector4d(1, 0, 0, 1));

  EXPECT_EQ(visuals[2].material_name, std::optional<std::string>(""));
  ASSERT_TRUE(visuals[2].color);
  expectNear(*visuals[2].color, Eigen::Vector4d(0.5, 0.5, 0, 0));

  EXPECT_FALSE(visuals[3].material_name);
  EXPECT_FALSE(visuals[3].color);
}

TEST(CollisionElement, ReadsNameAndOriginInDocumentOrder) {
  const auto link = parseLink(R"(
      <collision name="c1"><origin rpy="0 0 3.141592653589793"/>
        <geometry><sphere radius="1"/></geometry></collision>
      <collision name="c2"><geometry><box size="1 2 3"/></geometry></collision>)");
  const auto& collisions = link->getCollisions();
  ASSERT_EQ(collisions.size(), 2u);
  EXPECT_EQ(collisions[0].name, "c1");
  expectNear(collisions[0].origin.rotation(), rotZ(M_PI));
  EXPECT_EQ(collisions[1].name, "c2");
  expectNear(collisions[1].geometry.box_size, Eigen::Vector3d(1, 2, 3));
}

// --- Joints ---

struct JointTypeCase {
  const char* text;
  JointType type;
};

class JointTypeText : public ::testing::TestWithParam<JointTypeCase> {};

TEST_P(JointTypeText, MapsToType) {
  const std::string limit = R"(<limit lower="-1" upper="1"/>)";
  EXPECT_EQ(parseJoint(GetParam().text, limit)->getType(), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Types, JointTypeText,
                         ::testing::Values(JointTypeCase{"fixed", JointType::Fixed},
                                           JointTypeCase{"revolute", JointType::Revolute},
                                           JointTypeCase{"continuous", JointType::Continuous},
                                           JointTypeCase{"prismatic", JointType::Prismatic},
                                           JointTypeCase{"floating", JointType::Floating},
                                           JointTypeCase{"planar", JointType::Planar}),
                         [](const auto& info) { return std::string(info.param.text); });

struct AxisCase {
  const char* name;
  std::string type;
  std::string axis;
  Eigen::Vector3d expected;
};

class AxisElement : public ::testing::TestWithParam<AxisCase> {};

TEST_P(AxisElement, IsNormalised) {
  expectNear(parseJoint(GetParam().type, GetParam().axis)->getAxis(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Axes, AxisElement,
    ::testing::Values(
        AxisCase{"Absent", "continuous", "", {0, 0, 1}},
        AxisCase{"WithoutXyz", "continuous", "<axis/>", {0, 0, 1}},
        AxisCase{"EmptyXyz", "continuous", R"(<axis xyz=""/>)", {0, 0, 1}},
        AxisCase{"Scaled", "continuous", R"(<axis xyz="0 0 2"/>)", {0, 0, 1}},
        AxisCase{"Diagonal", "continuous", R"(<axis xyz="1 1 0"/>)", {kHalfSqrt2, kHalfSqrt2, 0}},
        AxisCase{"Negative", "continuous", R"(<axis xyz="0 -3 0"/>)", {0, -1, 0}},
        AxisCase{"ZeroStaysZero", "continuous", R"(<axis xyz="0 0 0"/>)", {0, 0, 0}},
        AxisCase{"FixedJointToo", "fixed", R"(<axis xyz="2 0 0"/>)", {1, 0, 0}}),
    [](const auto& info) { return info.param.name; });

struct LimitCase {
  const char* name;
  std::string type;
  std::string body;
  std::optional<JointLimits> limits;
  Lines warnings;
};

class LimitElement : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitElement, IsStoredAsWrittenOrWarnedAbout) {
  LogCapture log;
  const auto joint = parseJoint(GetParam().type, GetParam().body);
  ASSERT_EQ(joint->getLimits().has_value(), GetParam().limits.has_value());
  if (GetParam().limits) {
    EXPECT_EQ(joint->getLimits()->lower, GetParam().limits->lower);
    EXPECT_EQ(joint->getLimits()->upper, GetParam().limits->upper);
    EXPECT_EQ(joint->getLimits()->effort, GetParam().limits->effort);
    EXPECT_EQ(joint->getLimits()->velocity, GetParam().limits->velocity);
  }
  EXPECT_EQ(log.messages("warning"), GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitElement,
    ::testing::Values(
        LimitCase{"Full",
                  "revolute",
                  R"(<limit lower="-1.5" upper="2.5" effort="10" velocity="3"/>)",
                  JointLimits{-1.5, 2.5, 10, 3},
                  {}},
        LimitCase{
            "OnlyUpper", "revolute", R"(<limit upper="1.57"/>)", JointLimits{0, 1.57, 0, 0}, {}},
        LimitCase{"LowerAboveUpperKept",
                  "prismatic",
                  R"(<limit lower="1" upper="-1"/>)",
                  JointLimits{1, -1, 0, 0},
                  {}},
        LimitCase{"ContinuousWithLimit",
                  "continuous",
                  R"(<limit lower="-1" upper="1"/>)",
                  JointLimits{-1, 1, 0, 0},
                  {}},
        LimitCase{"RevoluteWithout",
                  "revolute",
                  "",
                  std::nullopt,
                  {"Joint 'j' of type 'revolute' missing <limit> element"}},
        LimitCase{"PrismaticWithout",
                  "prismatic",
                  "",
                  std::nullopt,
                  {"Joint 'j' of type 'prismatic' missing <limit> element"}},
        LimitCase{"ContinuousWithout", "continuous", "", std::nullopt, {}},
        LimitCase{"FixedWithout", "fixed", "", std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

TEST(DynamicsElement, ReadsDampingAndFrictionWithZeroDefaults) {
  const auto both = parseJoint("fixed", R"(<dynamics damping="0.5" friction="0.2"/>)");
  ASSERT_TRUE(both->getDynamics());
  EXPECT_EQ(both->getDynamics()->damping, 0.5);
  EXPECT_EQ(both->getDynamics()->friction, 0.2);

  const auto damping_only = parseJoint("fixed", R"(<dynamics damping="0.5"/>)");
  ASSERT_TRUE(damping_only->getDynamics());
  EXPECT_EQ(damping_only->getDynamics()->damping, 0.5);
  EXPECT_EQ(damping_only->getDynamics()->friction, 0.0);

  EXPECT_FALSE(parseJoint("fixed", "")->getDynamics());
}

TEST(JointElement, RecordsParentAndChildAndIgnoresUnknownChildren) {
  const auto joint = parseJoint("fixed", R"(<mimic joint="x"/><safety_controller/>)");
  EXPECT_EQ(joint->getName(), "j");
  EXPECT_EQ(joint->getParentLink(), "a");
  EXPECT_EQ(joint->getChildLink(), "b");
}

TEST(RobotElement, IgnoresMaterialsTransmissionsAndOtherChildren) {
  const auto robot = URDFParser().parseString(R"(<?xml version="1.0"?>
    <!-- comment -->
    <robot name="r" xmlns:xacro="http://example.invalid/xacro">
      <material name="steel"><color rgba="0.5 0.5 0.5 1"/></material>
      <link name="a"><visual><geometry><box size="1 1 1"/></geometry>
        <material name="steel"/></visual></link>
      <transmission name="t"><joint name="j"/></transmission>
      <gazebo/>
    </robot>)");
  EXPECT_EQ(robot->getLinks().size(), 1u);
  EXPECT_TRUE(robot->getJoints().empty());
  EXPECT_FALSE(robot->getLink("a")->getVisuals().at(0).color);
}

}  // namespace
}  // namespace yarvel
