// Well-formed link and joint elements and the model values they yield.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <locale>

#include "support/log_capture.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using testing::LogCapture;
using Lines = std::vector<std::string>;

// Each non-zero component of (1, 1, 0) once it has unit length: 1 / sqrt(2).
const double kHalfSqrt2 = std::sqrt(0.5);

// The only link of a robot whose link element has the given body.
std::shared_ptr<const Link> parseLink(const std::string& body,
                                      const std::string& base_directory = "") {
  URDFParser parser;
  parser.setBaseDirectory(base_directory);
  // The body is pasted in as raw XML, so it has to be well formed by itself; an empty body gives a
  // link with nothing but its name. The robot goes out of scope on return, and the returned shared
  // pointer keeps the link alive.
  const auto robot =
      parser.parseString(R"(<robot name="r"><link name="base">)" + body + "</link></robot>");
  return robot->getLink("base");
}

// Joint "j" of the given type between links a and b, with the given body.
std::shared_ptr<const Joint> parseJoint(const std::string& type, const std::string& body) {
  // Both links are declared and connected here, so a body holds only the elements under test. The
  // type is pasted into an attribute and the body after the child element, both without escaping.
  const auto robot = URDFParser().parseString(
      R"(<robot name="r"><link name="a"/><link name="b"/><joint name="j" type=")" + type +
      R"("><parent link="a"/><child link="b"/>)" + body + "</joint></robot>");
  return robot->getJoint("j");
}

// The shapes are compared first because Eigen cannot subtract matrices of different sizes; a
// failed ASSERT leaves this helper only, not the calling test. isApprox is relative to the smaller
// norm, so against an expected zero it would reject even a residue of 1e-17; the absolute test
// covers that case. A NaN fails both.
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

// A fixed joint needs neither an axis nor a limit, so the origin element is the only thing that
// varies between the cases.
TEST_P(OriginElement, GivesPose) {
  const Transform pose = parseJoint("fixed", GetParam().origin)->getOrigin();
  expectNear(pose.translation(), GetParam().position);
  expectNear(pose.rotation(), GetParam().rotation);
}

// Reference rotation computed by Eigen alone, so that the expected values do not pass through the
// code under test.
Eigen::Matrix3d rotZ(double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

const Eigen::Matrix3d kIdentity = Eigen::Matrix3d::Identity();

// An absent element, absent attributes and empty attributes all mean the identity pose. In
// RollThenYaw the roll of 90 degrees sends Y to Z and Z to -Y; the yaw of 180 degrees then negates
// X and Y. The columns are therefore (-1, 0, 0), (0, 0, 1) and (0, 1, 0). Applying the yaw first
// would give another matrix.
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
        OriginCase{"ExtraWhiteSpace", "<origin xyz=\"  1\t\t2 \n 3 \"/>", {1, 2, 3}, kIdentity},
        OriginCase{
            "SignsAndExponents", R"(<origin xyz="+1 -2.5e-1 .5"/>)", {1, -0.25, 0.5}, kIdentity}),
    [](const auto& info) { return info.param.name; });

// --- Number attributes (one whole decimal number; 0 when absent or empty) ---

struct NumberCase {
  const char* name;
  // The whole element rather than the attribute text, so that a case can leave out the attribute
  // or the element itself.
  std::string mass_element;
  // NaN here means that a NaN is expected; otherwise the value must match exactly, including the
  // sign of a zero.
  double mass;
};

// Shared by the parameterised test and the locale test, so that both judge a row by the same rule.
// NaN needs a branch of its own because it compares unequal even to itself. The sign bit is
// checked separately because -0.0 == 0.0: without it, "-1e-999" read as +0.0 would pass.
void expectMass(const NumberCase& c) {
  const auto link = parseLink("<inertial>" + c.mass_element + "</inertial>");
  // The inertial has to exist even when the mass element is missing; the ElementAbsent row relies
  // on this and then expects a mass of 0.
  ASSERT_TRUE(link->getInertial());
  const double mass = link->getInertial()->mass;
  if (std::isnan(c.mass)) {
    EXPECT_TRUE(std::isnan(mass)) << mass;
  } else {
    EXPECT_EQ(mass, c.mass);
    EXPECT_EQ(std::signbit(mass), std::signbit(c.mass)) << mass;
  }
}

class NumberAttribute : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberAttribute, ReadsOneDecimalNumber) { expectMass(GetParam()); }

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Also read under a comma-decimal locale (see CommaDecimalLocale below). The
// numbers beyond the double range take a second way through the reader; with a
// fraction in them, one read in the process locale would stop at the point.
const NumberCase kMassCases[] = {
    NumberCase{"Plain", R"(<mass value="2.5"/>)", 2.5},
    NumberCase{"SurroundingSpace", "<mass value=\" \t3\n \"/>", 3},
    NumberCase{"Exponent", R"(<mass value="1E-3"/>)", 1e-3},
    NumberCase{"Negative", R"(<mass value="-4"/>)", -4},
    NumberCase{"PlusSign", R"(<mass value="+4"/>)", 4},
    NumberCase{"NoLeadingDigit", R"(<mass value="-.5"/>)", -0.5},
    NumberCase{"NaN", R"(<mass value="nan"/>)", kNaN},
    NumberCase{"Infinity", R"(<mass value="-Infinity"/>)", -kInf},
    NumberCase{"OverflowIsInfinite", R"(<mass value="1e999"/>)", kInf},
    NumberCase{"UnderflowIsZero", R"(<mass value="-1e-999"/>)", -0.0},
    NumberCase{"OverflowWithFraction", R"(<mass value="1.5e400"/>)", kInf},
    NumberCase{"NegativeOverflowWithFraction", R"(<mass value="-2.5e999"/>)", -kInf},
    NumberCase{"UnderflowWithFraction", R"(<mass value="2.5e-400"/>)", 0.0},
    NumberCase{"NegativeUnderflowWithFraction", R"(<mass value="-1.5e-400"/>)", -0.0},
    NumberCase{"Subnormal", R"(<mass value="2.5e-320"/>)", 2.5e-320},
    NumberCase{"Empty", R"(<mass value=""/>)", 0.0},
    NumberCase{"AttributeAbsent", "<mass/>", 0.0},
    NumberCase{"ElementAbsent", "", 0.0}};

// GoogleTest builds the test names from the name field, so names within a table must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Masses, NumberAttribute, ::testing::ValuesIn(kMassCases),
                         [](const auto& info) { return info.param.name; });

// Texts that are not one number, in a scalar and in a three-vector attribute.
struct BadNumberCase {
  const char* name;
  std::string text;
};

// What the reader adds to the message of a document holding `text` (see the
// xacro cases of urdf_parser_test).
std::string xacroHintFor(const std::string& text) {
  // The hint depends on the opening "${" alone: "${pi/2}" gets it, while "2.5abc" gets an empty
  // string and leaves the message as it is.
  if (text.find("${") == std::string::npos) return "";
  return " (this looks like a xacro file: expand it with xacro first)";
}

class MalformedNumber : public ::testing::TestWithParam<BadNumberCase> {};

TEST_P(MalformedNumber, IsRefusedWithElementAttributeAndText) {
  const std::string text = GetParam().text;
  // The inner catch checks the message and the outer EXPECT_THROW checks that something was thrown
  // at all. If the parse succeeds, the catch never runs and only the outer check reports the
  // failure.
  EXPECT_THROW(
      {
        try {
          parseJoint("fixed", R"(<dynamics damping=")" + text + R"("/>)");
        } catch (const URDFParseException& error) {
          // what() returns a C string, but the expected side is a std::string, so the texts are
          // compared and not the pointers.
          EXPECT_EQ(error.what(),
                    "URDF parse error: Invalid number in attribute 'damping' of "
                    "<dynamics>: '" +
                        text + "'" + xacroHintFor(text));
          // Without this rethrow the exception would end here and EXPECT_THROW would report that
          // nothing was thrown.
          throw;
        }
      },
      URDFParseException);
  // The bad text stands between two good numbers, so reading must not stop at the first value or
  // skip the second. With "2.5abc" the attribute is "1 2.5abc 3". With only white space it holds
  // just 1 and 3, and is refused for having two values instead of three.
  const std::string vector = "1 " + text + " 3";
  EXPECT_THROW(parseJoint("fixed", R"(<origin xyz=")" + vector + R"("/>)"), URDFParseException);
}

// Many of these begin with something a lenient reader would accept: strtod takes 2.5 from
// "2.5abc", 1 from "1,5" and from "1e", and 16 from "0x10". White space alone is refused although
// an empty attribute counts as 0, and a non-breaking space does not count as white space around a
// number.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedNumber,
    ::testing::Values(BadNumberCase{"TrailingText", "2.5abc"}, BadNumberCase{"NoNumber", "abc"},
                      BadNumberCase{"Macro", "${pi/2}"}, BadNumberCase{"DecimalComma", "1,5"},
                      BadNumberCase{"Hexadecimal", "0x10"}, BadNumberCase{"TwoSigns", "+-1"},
                      BadNumberCase{"BareExponent", "1e"}, BadNumberCase{"OnlyWhiteSpace", "  "},
                      BadNumberCase{"NonBreakingSpace", "1\u00a0"}),
    [](const auto& info) { return info.param.name; });

// A vector attribute holds exactly its number of values.
struct VectorCountCase {
  const char* name;
  std::string body;
  // Already in the wording of the message, quotes and brackets included, such as 'xyz' of
  // <origin>.
  std::string attribute_and_element;
  // The complete attribute value: the message quotes all of it, not just the value that could not
  // be used.
  std::string text;
};

class VectorCount : public ::testing::TestWithParam<VectorCountCase> {};

TEST_P(VectorCount, OtherCountsAreRefused) {
  try {
    parseJoint("fixed", GetParam().body);
    // FAIL records the failure and returns from the test. It does not throw a parse exception, so
    // the catch below cannot swallow it.
    FAIL() << "no exception";
  } catch (const URDFParseException& error) {
    EXPECT_EQ(error.what(), "URDF parse error: Invalid number in attribute " +
                                GetParam().attribute_and_element + ": '" + GetParam().text + "'" +
                                xacroHintFor(GetParam().text));
  }
}

// Too few, too many and unreadable values all give the same message. "0.4,0.1,0.2" is refused
// because values are separated by white space, and "1 2 3 x" because text after the third value is
// not ignored. Only the rows containing "${" expect the xacro hint at the end.
INSTANTIATE_TEST_SUITE_P(
    Vectors, VectorCount,
    ::testing::Values(
        VectorCountCase{"TooFew", R"(<origin xyz="0.4 0.1"/>)", "'xyz' of <origin>", "0.4 0.1"},
        VectorCountCase{"TooMany", R"(<origin rpy="1 2 3 4"/>)", "'rpy' of <origin>", "1 2 3 4"},
        VectorCountCase{"CommaSeparated", R"(<origin xyz="0.4,0.1,0.2"/>)", "'xyz' of <origin>",
                        "0.4,0.1,0.2"},
        VectorCountCase{"MacroInside", R"(<origin rpy="0 ${pi/2} 0"/>)", "'rpy' of <origin>",
                        "0 ${pi/2} 0"},
        VectorCountCase{"AxisTooShort", R"(<axis xyz="1 0"/>)", "'xyz' of <axis>", "1 0"},
        // One value past three is refused before it is stored anywhere (an
        // AddressSanitizer build reports any write past the three).
        VectorCountCase{"XyzOneTooMany", R"(<origin xyz="0.4 0.1 0.2 0.3"/>)", "'xyz' of <origin>",
                        "0.4 0.1 0.2 0.3"},
        VectorCountCase{"AxisOneTooMany", R"(<axis xyz="0 0 1 0"/>)", "'xyz' of <axis>", "0 0 1 0"},
        VectorCountCase{"FarTooMany", R"(<origin rpy="1 2 3 4 5 6 7 8"/>)", "'rpy' of <origin>",
                        "1 2 3 4 5 6 7 8"},
        VectorCountCase{"FourthValueNotANumber", R"(<origin xyz="1 2 3 x"/>)", "'xyz' of <origin>",
                        "1 2 3 x"}),
    [](const auto& info) { return info.param.name; });

// Numbers are read the same whatever the process locale: a program that has
// switched to a comma-decimal locale (as GUIs and Python programs do) must not
// read "-1.5" as -1.
class CommaDecimalLocale : public ::testing::Test {
 protected:
  // Compiling a locale takes about a second. Under CTest it is compiled once
  // per run and found through LOCPATH; a program run by hand compiles it once
  // for the suite.
  static void SetUpTestSuite() {
    // If the locale is installed, or LOCPATH already leads to it, nothing is built and
    // locale_directory_ stays empty.
    if (!useGermanLocale()) {
      // The machine has no such locale installed: compile one into a scratch directory.
      char pattern[] = "/tmp/yarvel-locale-XXXXXX";
      // mkdtemp writes the final name over the X characters, which is why the pattern is a
      // writable array and not a string literal.
      ASSERT_NE(mkdtemp(pattern), nullptr);
      // Recorded before the build is tried, so that the directory is removed at the end even if
      // localedef fails.
      locale_directory_ = pattern;
      // The last path component has to be the name later passed to setlocale, because the C
      // library looks for a directory of that name under LOCPATH. The output is discarded since a
      // failure here only leads to skipped tests.
      const std::string command =
          "localedef -i de_DE -f UTF-8 " + locale_directory_ + "/de_DE.UTF-8 >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) {
        // LOCPATH has to be set before the next attempt, as setlocale consults it while looking up
        // the name.
        setenv("LOCPATH", locale_directory_.c_str(), 1);
        // If the built locale still cannot be loaded, the variable is taken back so that later
        // lookups use the system's own locales again.
        if (!useGermanLocale()) unsetenv("LOCPATH");
      }
    }
    // The calls above may have switched the whole process to the German locale. Each test switches
    // it on for itself in SetUp, so the suite starts from the classic one.
    restoreClassicLocale();
  }

  static void TearDownTestSuite() {
    unsetenv("LOCPATH");
    // The path is empty unless this suite created a directory, so a locale provided from elsewhere
    // is never deleted.
    if (!locale_directory_.empty()) std::filesystem::remove_all(locale_directory_);
    // An empty path again means that nothing was built, which matters when GoogleTest repeats the
    // suite in one process.
    locale_directory_.clear();
  }

  void SetUp() override {
    // Loading the locale is not enough: the decimal point is checked as well, because with a plain
    // point the tests would pass without testing anything. A skip in SetUp keeps the test body
    // from running.
    if (!useGermanLocale() || std::string(std::localeconv()->decimal_point) != ",") {
      GTEST_SKIP() << "no comma-decimal locale: de_DE.UTF-8 is not installed and localedef "
                      "could not build one";
    }
  }

  // GoogleTest calls this after a skipped or failed test too, so the comma locale does not leak
  // into the tests that follow in the same process.
  void TearDown() override { restoreClassicLocale(); }

 private:
  // Switches the C locale, which functions such as strtod follow, and the global C++ locale, which
  // newly created streams take over. True means that both were switched. The two report an unknown
  // name differently: setlocale returns null, while the std::locale constructor throws.
  static bool useGermanLocale() {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) return false;
    try {
      std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
      return false;
    }
    return true;
  }

  // Undoes both halves of useGermanLocale; resetting only one would leave either the C functions
  // or new streams with the comma.
  static void restoreClassicLocale() {
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
  }

  // Static because the suite-level set-up and tear-down are static and share it. Empty means that
  // there is no scratch directory to remove.
  static std::string locale_directory_;
};

std::string CommaDecimalLocale::locale_directory_;

// The values all have fractions, so a reader that stops at the point shows up at once: "-1.5"
// would become -1 and "0.25" would become 0. Limits, origins, masses and inertias are covered,
// which includes both scalar and vector attributes.
TEST_F(CommaDecimalLocale, NumbersAreReadWithDecimalPoint) {
  const auto joint =
      parseJoint("revolute", R"(<origin xyz="0.5 0.25 1.5"/><limit lower="-1.5" upper="2.75"/>)");
  EXPECT_EQ(joint->getLimits()->lower, -1.5);
  EXPECT_EQ(joint->getLimits()->upper, 2.75);
  expectNear(joint->getOrigin().translation(), Eigen::Vector3d(0.5, 0.25, 1.5));
  const auto link = parseLink(R"(<inertial><mass value="2.5"/><inertia ixx="0.25"/></inertial>)");
  EXPECT_EQ(link->getInertial()->mass, 2.5);
  EXPECT_EQ(link->getInertial()->inertia(0, 0), 0.25);
  // The opposite mistake: a reader that follows the locale would accept "2,5" as 2.5. It has to
  // stay an error here too.
  EXPECT_THROW(parseLink(R"(<inertial><mass value="2,5"/></inertial>)"), URDFParseException);
}

// One test for the whole table: each test runs in a process of its own under
// CTest, and compiling the locale takes over a second.
TEST_F(CommaDecimalLocale, NumberTableReadsTheSame) {
  for (const NumberCase& c : kMassCases) {
    // All rows share one test, so the trace is what tells which row a failure belongs to.
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside expectMass returns from that helper only, so the remaining rows are
    // still checked.
    expectMass(c);
  }
}

// --- Inertials ---

TEST(InertialElement, BuildsSymmetricInertiaMatrixAndOrigin) {
  // The six inertia values are all different, so a swapped pair would show. Each off-diagonal
  // value is written once and has to appear twice: ixy = 0.1 at (0, 1) and (1, 0), ixz = 0.2 at
  // (0, 2) and (2, 0), iyz = 0.3 at (1, 2) and (2, 1).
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

  // An empty element still yields an inertial, with zero mass, zero inertia and an identity
  // origin. That differs from a link without the element, which has no inertial at all.
  const auto empty = parseLink("<inertial/>");
  ASSERT_TRUE(empty->getInertial());
  EXPECT_EQ(empty->getInertial()->mass, 0.0);
  expectNear(empty->getInertial()->inertia, Eigen::Matrix3d::Zero());
  expectNear(empty->getInertial()->origin.asMatrix(), Eigen::Matrix4d::Identity());
}

// Guards the difference between absent and default: no inertial is invented for a link that does
// not declare one.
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
  // Run on the visual's geometry and again on the collision's, so it must depend on nothing but
  // its argument.
  std::function<void(const Geometry&)> check;
};

class GeometryElement : public ::testing::TestWithParam<GeometryCase> {};

// The same markup goes into a visual and a collision, which shows that both read geometry by the
// same rules. The size checks are ASSERTs because indexing an empty vector below would be
// undefined.
TEST_P(GeometryElement, GivesShape) {
  const std::string geometry = "<geometry>" + GetParam().shapes + "</geometry>";
  const auto link =
      parseLink("<visual>" + geometry + "</visual><collision>" + geometry + "</collision>");
  ASSERT_EQ(link->getVisuals().size(), 1u);
  ASSERT_EQ(link->getCollisions().size(), 1u);
  GetParam().check(link->getVisuals()[0].geometry);
  GetParam().check(link->getCollisions()[0].geometry);
}

// Sizes are taken as written: a missing length reads as 0 and a negative radius is kept. When
// several shapes are present, the order in which they are tried decides, so a sphere followed by a
// box gives a box. An unknown element such as <capsule/> is passed over in favour of a known one
// after it.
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
                       // The same rule as for other absent number attributes: 0, without an error.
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
                       // An absent scale means 1 on each axis. The usual default of zero for
                       // absent vectors would shrink the mesh to a point.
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
  // Empty means that no base is set, and then file names stay exactly as written.
  std::string base_directory;
  std::string filename;
  std::string resolved;
};

class MeshFileName : public ::testing::TestWithParam<MeshNameCase> {};

TEST_P(MeshFileName, IsResolvedAgainstBaseDirectory) {
  const auto link = parseLink(
      R"(<visual><geometry><mesh filename=")" + GetParam().filename + R"("/></geometry></visual>)",
      GetParam().base_directory);
  // at() throws when the visual was not read, so the test fails cleanly instead of reading past
  // the end.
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
        MeshNameCase{"RelativeFileUri", "/robots/arm", "file://meshes/link1.stl",
                     "/robots/arm/meshes/link1.stl"},
        MeshNameCase{"RelativeFileUriEscaped", "/robots/arm", "file://meshes/a%20b.stl",
                     "/robots/arm/meshes/a b.stl"},
        MeshNameCase{"RelativeFileUriWithoutBase", "", "file://meshes/link1.stl",
                     "file://meshes/link1.stl"},
        MeshNameCase{"Absolute", "/robots/arm", "/data/link1.stl", "/data/link1.stl"},
        MeshNameCase{"EmptyBase", "", "meshes\\link1.stl", "meshes\\link1.stl"}),
    [](const auto& info) { return info.param.name; });

// --- Visuals and materials ---

TEST(VisualElement, ReadsNameOriginAndMaterialAsWritten) {
  // Four visuals for the four ways to give a material: by name only, with name and colour, with
  // colour only, and not at all.
  const auto link = parseLink(R"(
      <visual name="shell"><origin xyz="0 0 1"/><geometry><sphere radius="1"/></geometry>
        <material name="steel"/></visual>
      <visual><geometry><box size="1 1 1"/></geometry>
        <material name="red"><color rgba="1 0 0 1"/></material></visual>
      <visual><geometry><box size="1 1 1"/></geometry>
        <material><color rgba="0.5 0.5 0 0.25"/></material></visual>
      <visual><geometry><box size="1 1 1"/></geometry></visual>)");
  const auto& visuals = link->getVisuals();
  // Stops the test here if a visual is missing, since the indexing below does not check bounds.
  ASSERT_EQ(visuals.size(), 4u);

  EXPECT_EQ(visuals[0].name, "shell");
  expectNear(visuals[0].origin.translation(), Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(visuals[0].material_name, std::optional<std::string>("steel"));
  EXPECT_FALSE(visuals[0].color);  // named materials are not looked up

  EXPECT_EQ(visuals[1].name, "");
  EXPECT_EQ(visuals[1].geometry.type, GeometryType::Box);  // document order kept
  ASSERT_TRUE(visuals[1].color);
  expectNear(*visuals[1].color, Eigen::Vector4d(1, 0, 0, 1));

  // A material without a name attribute gives an empty name, whereas a visual without a material
  // gives no name at all. Code that reads material_name has to tell the two apart.
  EXPECT_EQ(visuals[2].material_name, std::optional<std::string>(""));
  ASSERT_TRUE(visuals[2].color);
  expectNear(*visuals[2].color, Eigen::Vector4d(0.5, 0.5, 0, 0.25));

  EXPECT_FALSE(visuals[3].material_name);
  EXPECT_FALSE(visuals[3].color);
}

// The two collisions differ in name, origin and shape, so a swapped order fails on several checks.
// The first gives only a rotation; the second has no origin element.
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
  // Both the value of the type attribute and the name of the generated test, so it may hold only
  // letters, digits and underscores.
  const char* text;
  JointType type;
};

class JointTypeText : public ::testing::TestWithParam<JointTypeCase> {};

TEST_P(JointTypeText, MapsToType) {
  // Every type gets the limit, so that the revolute and prismatic cases do not run into the
  // handling of a missing one. Its values are not checked here.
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
  // Expected after normalisation: "0 0 2" and "0 0 0.5" both give (0, 0, 1), and a negative
  // direction keeps its sign.
  Eigen::Vector3d expected;
};

class AxisElement : public ::testing::TestWithParam<AxisCase> {};

// Fixed joints are normalised as well, but their zero axis stays zero instead of being refused,
// since nothing moves along it. The same text on a revolute or prismatic joint is an error; see
// kBadAxis below.
TEST_P(AxisElement, IsNormalised) {
  expectNear(parseJoint(GetParam().type, GetParam().axis)->getAxis(), GetParam().expected);
}

// Without an axis the URDF axis is X, unlike the Z of a joint built in code.
INSTANTIATE_TEST_SUITE_P(
    Axes, AxisElement,
    ::testing::Values(
        AxisCase{"Absent", "continuous", "", {1, 0, 0}},
        AxisCase{"WithoutXyz", "continuous", "<axis/>", {1, 0, 0}},
        AxisCase{"EmptyXyz", "continuous", R"(<axis xyz=""/>)", {1, 0, 0}},
        AxisCase{"FixedAbsent", "fixed", "", {1, 0, 0}},
        AxisCase{"Scaled", "continuous", R"(<axis xyz="0 0 2"/>)", {0, 0, 1}},
        AxisCase{"ShorterThanOne", "prismatic", R"(<axis xyz="0 0 0.5"/>)", {0, 0, 1}},
        AxisCase{"Diagonal", "continuous", R"(<axis xyz="1 1 0"/>)", {kHalfSqrt2, kHalfSqrt2, 0}},
        AxisCase{"Negative", "continuous", R"(<axis xyz="0 -3 0"/>)", {0, -1, 0}},
        // Squaring these components would overflow or underflow.
        AxisCase{"Huge", "revolute", R"(<axis xyz="1e200 1e200 0"/>)", {kHalfSqrt2, kHalfSqrt2, 0}},
        AxisCase{"Tiny", "revolute", R"(<axis xyz="0 -1e-200 0"/>)", {0, -1, 0}},
        AxisCase{"FixedZeroStaysZero", "fixed", R"(<axis xyz="0 0 0"/>)", {0, 0, 0}},
        AxisCase{"FixedJointToo", "fixed", R"(<axis xyz="2 0 0"/>)", {1, 0, 0}}),
    [](const auto& info) { return info.param.name; });

// Joint elements the reader refuses, with the message naming the joint.
struct BadJointCase {
  const char* name;
  std::string type;
  std::string body;
  // Without the leading "URDF parse error: ", which the test puts in front of every message.
  std::string message;
};

class RefusedJoint : public ::testing::TestWithParam<BadJointCase> {};

// Comparing the complete text pins the joint's name and the way numbers are printed: 1 appears as
// "1" and -1.5 as "-1.5", without trailing zeros.
TEST_P(RefusedJoint, ThrowsMessageNamingJoint) {
  try {
    parseJoint(GetParam().type, GetParam().body);
    FAIL() << "no exception";
  } catch (const URDFParseException& error) {
    EXPECT_EQ(error.what(), "URDF parse error: " + GetParam().message);
  }
}

// One message serves zero, NaN and infinite components alike. "1e999" belongs here too, because it
// overflows to infinity when read, and "-0" counts as zero.
const std::string kBadAxis = "Joint 'j' has a zero or non-finite axis";

// A missing bound reads as 0, so a lower limit of 0.5 alone is already above its upper limit. NaN
// has its own message because comparisons with NaN are false, and a test for lower above upper
// would let it through. Two equal infinities are in order as far as that comparison goes, so they
// need a check of their own.
INSTANTIATE_TEST_SUITE_P(
    Joints, RefusedJoint,
    ::testing::Values(
        BadJointCase{"ZeroAxis", "revolute", R"(<axis xyz="0 0 0"/>)", kBadAxis},
        BadJointCase{"ZeroAxisPrismatic", "prismatic", R"(<axis xyz="0 -0 0"/>)", kBadAxis},
        BadJointCase{"NaNAxis", "continuous", R"(<axis xyz="nan 0 1"/>)", kBadAxis},
        BadJointCase{"InfiniteAxis", "revolute", R"(<axis xyz="0 inf 0"/>)", kBadAxis},
        BadJointCase{"OverflowingAxis", "revolute", R"(<axis xyz="1e999 0 0"/>)", kBadAxis},
        BadJointCase{"NaNLowerLimit", "revolute", R"(<limit lower="nan" upper="1"/>)",
                     "Joint 'j' has a NaN position limit"},
        BadJointCase{"NaNUpperLimit", "prismatic", R"(<limit lower="0" upper="NaN"/>)",
                     "Joint 'j' has a NaN position limit"},
        BadJointCase{"LowerAboveUpper", "prismatic", R"(<limit lower="1" upper="-1.5"/>)",
                     "Joint 'j' has lower limit 1 above upper limit -1.5"},
        BadJointCase{"OnlyLower", "revolute", R"(<limit lower="0.5"/>)",
                     "Joint 'j' has lower limit 0.5 above upper limit 0"},
        BadJointCase{"InfiniteLimitsReversed", "revolute", R"(<limit lower="inf" upper="-inf"/>)",
                     "Joint 'j' has lower limit inf above upper limit -inf"},
        BadJointCase{"LowerPlusInfinity", "prismatic", R"(<limit lower="inf" upper="1"/>)",
                     "Joint 'j' has lower limit inf above upper limit 1"},
        // Ordered, but no finite position lies between them.
        BadJointCase{"BothPlusInfinity", "revolute", R"(<limit lower="inf" upper="1e999"/>)",
                     "Joint 'j' has limits inf to inf that no finite position lies within"},
        BadJointCase{"BothMinusInfinity", "prismatic", R"(<limit lower="-inf" upper="-Infinity"/>)",
                     "Joint 'j' has limits -inf to -inf that no finite position lies within"},
        BadJointCase{"UpperMinusInfinityOnly", "revolute", R"(<limit lower="-1" upper="-inf"/>)",
                     "Joint 'j' has lower limit -1 above upper limit -inf"}),
    [](const auto& info) { return info.param.name; });

struct LimitCase {
  const char* name;
  std::string type;
  std::string body;
  // No value means that the joint must have no limits at all, which is different from limits that
  // are all zero.
  std::optional<JointLimits> limits;
  // The complete list of expected warnings in order; an empty list demands that none is logged.
  Lines warnings;
};

class LimitElement : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitElement, IsStoredAsWrittenOrWarnedAbout) {
  // Created before the parse, since the warnings of interest are logged while the joint is being
  // read.
  LogCapture log;
  const auto joint = parseJoint(GetParam().type, GetParam().body);
  // Comparing presence first stops the test before an empty optional is dereferenced below.
  ASSERT_EQ(joint->getLimits().has_value(), GetParam().limits.has_value());
  if (GetParam().limits) {
    EXPECT_EQ(joint->getLimits()->lower, GetParam().limits->lower);
    EXPECT_EQ(joint->getLimits()->upper, GetParam().limits->upper);
    EXPECT_EQ(joint->getLimits()->effort, GetParam().limits->effort);
    EXPECT_EQ(joint->getLimits()->velocity, GetParam().limits->velocity);
  }
  // The whole list is compared, so an extra or repeated warning fails the case just as a missing
  // one does.
  EXPECT_EQ(log.messages("warning"), GetParam().warnings);
}

// An infinite bound is stored and only warned about as long as finite positions remain, as in -inf
// to -2. Two infinite bounds still give one warning, and an infinite effort gives the same one.
// Equal bounds such as 0.5 to 0.5 pass silently. A missing limit is worth a warning on revolute
// and prismatic joints, but not on continuous or fixed ones.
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
        LimitCase{"EmptyRange",
                  "prismatic",
                  R"(<limit lower="0.5" upper="0.5"/>)",
                  JointLimits{0.5, 0.5, 0, 0},
                  {}},
        LimitCase{"InfiniteBoundsWarn",
                  "revolute",
                  R"(<limit lower="-inf" upper="inf" effort="1" velocity="1"/>)",
                  JointLimits{-kInf, kInf, 1, 1},
                  {"Joint 'j' has a limit that is not finite"}},
        LimitCase{"InfiniteUpperWarns",
                  "prismatic",
                  R"(<limit lower="0" upper="inf"/>)",
                  JointLimits{0, kInf, 0, 0},
                  {"Joint 'j' has a limit that is not finite"}},
        LimitCase{"InfiniteLowerWarns",
                  "revolute",
                  R"(<limit lower="-inf" upper="-2"/>)",
                  JointLimits{-kInf, -2, 0, 0},
                  {"Joint 'j' has a limit that is not finite"}},
        LimitCase{"InfiniteEffortWarns",
                  "revolute",
                  R"(<limit lower="-1" upper="1" effort="inf" velocity="1"/>)",
                  JointLimits{-1, 1, kInf, 1},
                  {"Joint 'j' has a limit that is not finite"}},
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

  // Without the element there are no dynamics at all, as opposed to dynamics with zero damping and
  // friction.
  EXPECT_FALSE(parseJoint("fixed", "")->getDynamics());
}

TEST(JointElement, RecordsParentAndChildAndIgnoresUnknownChildren) {
  // The mimic element names a joint "x" that this robot does not have, and the parse still has to
  // succeed.
  const auto joint = parseJoint("fixed", R"(<mimic joint="x"/><safety_controller/>)");
  EXPECT_EQ(joint->getName(), "j");
  EXPECT_EQ(joint->getParentLink(), "a");
  EXPECT_EQ(joint->getChildLink(), "b");
}

TEST(RobotElement, IgnoresMaterialsTransmissionsAndOtherChildren) {
  // The transmission holds a joint element of its own. It is not a direct child of the robot, so
  // it must not count as a joint; otherwise the list checked below would not be empty. The XML
  // declaration, the comment and the unused namespace must not disturb the parse either.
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
  // The robot declares a colour for "steel" and the visual refers to it by name, yet the visual
  // gets no colour: the reference is not resolved while reading.
  EXPECT_FALSE(robot->getLink("a")->getVisuals().at(0).color);
}

}  // namespace
}  // namespace yarvel
