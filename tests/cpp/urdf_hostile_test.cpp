// Input written to break the reader: non-finite numbers in every numeric
// attribute, huge, deep and odd documents, and names no one would choose.
// Each must end in a clear error or a sane robot, never a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "support/log_capture.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using testing::LogCapture;
using Lines = std::vector<std::string>;

// Defined ahead of the constants and helpers that use it: kBadAxis and kNaNLimit are built from it
// during static initialisation, which follows definition order within a file. An error that wraps
// another one carries this prefix twice.
const std::string kPrefix = "URDF parse error: ";

// What a parse ended in: the exception text ("" for a robot) and the warning
// and error lines it logged.
struct Outcome {
  // Stays empty when the parse returns a robot, so an expected "" means the document must load.
  std::string error;
  // Compared as a whole list, so a missing, extra or reordered line fails the test just as a wrong
  // text does.
  Lines warnings;
  Lines errors;
};

// Runs one parse with a fresh parser and turns it into values that can be compared. The robot
// itself is dropped; only the error text and the log lines count. The capture is created before
// the parse so that it is in place when the first line is logged. Only URDFParseException is
// caught: another exception type would leave this function and fail the test.
Outcome parseOutcome(const std::string& urdf) {
  LogCapture log;
  Outcome outcome;
  try {
    URDFParser().parseString(urdf);
  } catch (const URDFParseException& error) {
    outcome.error = error.what();
  }
  // Read after the try block, so a refused document also shows what it logged before the throw.
  // The validation rows need this, because they expect both an exception and an error line.
  outcome.warnings = log.messages("warning");
  outcome.errors = log.messages("error");
  return outcome;
}

// --- A non-finite value in each numeric attribute ---

// Two links joined by revolute joint "j"; `link_body` goes into link "base"
// and `joint_body` into the joint, which gets a default limit when it has none.
std::string robotWith(const std::string& link_body, const std::string& joint_body) {
  // A plain text search decides whether the default is added: a body with its own "<limit" gets
  // nothing more, so the joint never holds two limits. An axis row, for example, gets the range -1
  // to 1, while the LowerLimit row keeps only the limit it wrote.
  const std::string limit = joint_body.find("<limit") == std::string::npos
                                ? R"(<limit lower="-1" upper="1" effort="1" velocity="1"/>)"
                                : "";
  return R"(<robot name="r"><link name="base">)" + link_body +
         R"(</link><link name="tip"/><joint name="j" type="revolute"><parent link="base"/>)"
         R"(<child link="tip"/>)" +
         joint_body + limit + "</joint></robot>";
}

std::string visual(const std::string& inside) { return "<visual>" + inside + "</visual>"; }

// One attribute, or a few related ones, under test. A row normally fills just one of the two
// bodies and leaves the other empty, so the outcome can be traced to that one place.
struct NonFiniteCase {
  // Becomes the last part of the test name, so it must be unique within the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::string link_body;   // "@" stands for the non-finite text
  // The mark may follow a sign: "-@" in the LowerLimit row becomes "-nan", "-inf" or "-1e400".
  std::string joint_body;  // likewise
  // Kept apart from the outcome for infinity because the two can differ: a NaN position limit is
  // refused, while an infinite one loads with a warning.
  Outcome nan;
  Outcome inf;
};

class NonFiniteAttribute : public ::testing::TestWithParam<NonFiniteCase> {};

// Replaces each "@" in its own copy of the text and leaves the table row untouched. The search
// resumes behind the inserted value, so it would end even if the value held an "@" itself. With
// "-@" and "inf", the mark is found at 1, the text becomes "-inf", and the next search starts at 4
// and finds nothing.
std::string substituted(std::string text, const std::string& value) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, value);
    at += value.size();
  }
  return text;
}

// Uses EXPECT rather than ASSERT, so one run reports differences in all three parts. The last
// argument only labels a failure: the number spelling in one suite, the case name in the other.
void expectOutcome(const Outcome& actual, const Outcome& expected, const std::string& value) {
  EXPECT_EQ(actual.error, expected.error) << value;
  EXPECT_EQ(actual.warnings, expected.warnings) << value;
  EXPECT_EQ(actual.errors, expected.errors) << value;
}

// Parses each row five times, with two spellings of NaN and three of infinity. Spellings in the
// same group must give exactly the same outcome, messages included.
TEST_P(NonFiniteAttribute, GivesErrorOrRobotWithWarnings) {
  const auto& c = GetParam();
  for (const std::string value : {"nan", "NaN"}) {
    expectOutcome(
        parseOutcome(robotWith(substituted(c.link_body, value), substituted(c.joint_body, value))),
        c.nan, value);
  }
  // "1e400" looks like an ordinary number but lies beyond the largest double, about 1.8e308. The
  // rows expect it to end exactly as a written infinity does.
  for (const std::string value : {"inf", "Infinity", "1e400"}) {
    expectOutcome(
        parseOutcome(robotWith(substituted(c.link_body, value), substituted(c.joint_body, value))),
        c.inf, value);
  }
}

// No exception, no warning and no error line: the value must pass silently, not merely load.
const Outcome kAccepted{};
// The text does not say which attribute was bad, so the xyz row and the rpy row share it.
const Outcome kOriginWarning{"", {"Joint 'j' has an origin that is not finite"}, {}};
// One line per joint, not per attribute: the EffortAndVelocity row makes both values non-finite
// and still expects a single warning.
const Outcome kLimitWarning{"", {"Joint 'j' has a limit that is not finite"}, {}};
// The reader throws this without logging an error line, so both lists are empty. Failures found by
// validation differ: they also appear in the log.
const Outcome kBadAxis{kPrefix + "Joint 'j' has a zero or non-finite axis", {}, {}};
// Applies to lower and upper only. NaN in effort or velocity gives the limit warning instead, and
// the joint still loads.
const Outcome kNaNLimit{kPrefix + "Joint 'j' has a NaN position limit", {}, {}};

// Values on links are stored as written: they do not move the robot.
INSTANTIATE_TEST_SUITE_P(
    Attributes, NonFiniteAttribute,
    ::testing::Values(
        NonFiniteCase{"InertialOrigin", R"(<inertial><origin xyz="@ 0 0" rpy="0 @ 0"/></inertial>)",
                      "", kAccepted, kAccepted},
        NonFiniteCase{"Mass", R"(<inertial><mass value="@"/></inertial>)", "", kAccepted,
                      kAccepted},
        NonFiniteCase{"Inertia",
                      R"(<inertial><inertia ixx="@" iyy="@" izz="@" ixy="@" ixz="@" iyz="@"/>)"
                      "</inertial>",
                      "", kAccepted, kAccepted},
        NonFiniteCase{"VisualOriginAndBox",
                      visual(R"(<origin xyz="0 0 @"/><geometry><box size="1 @ 1"/></geometry>)"),
                      "", kAccepted, kAccepted},
        NonFiniteCase{"Cylinder",
                      visual(R"(<geometry><cylinder radius="@" length="@"/></geometry>)"), "",
                      kAccepted, kAccepted},
        NonFiniteCase{"Sphere", visual(R"(<geometry><sphere radius="@"/></geometry>)"), "",
                      kAccepted, kAccepted},
        NonFiniteCase{"MeshScale",
                      visual(R"(<geometry><mesh filename="m.stl" scale="@ 1 1"/></geometry>)"), "",
                      kAccepted, kAccepted},
        NonFiniteCase{"Colour",
                      visual(R"(<geometry><sphere radius="1"/></geometry>)"
                             R"(<material><color rgba="@ 0 0 1"/></material>)"),
                      "", kAccepted, kAccepted},
        NonFiniteCase{"CollisionOrigin",
                      R"(<collision><origin rpy="@ 0 0"/><geometry><sphere radius="1"/>)"
                      "</geometry></collision>",
                      "", kAccepted, kAccepted},
        NonFiniteCase{"JointPosition", "", R"(<origin xyz="0 @ 0"/>)", kOriginWarning,
                      kOriginWarning},
        NonFiniteCase{"JointAngles", "", R"(<origin rpy="0 0 @"/>)", kOriginWarning,
                      kOriginWarning},
        NonFiniteCase{"Axis", "", R"(<axis xyz="0 @ 1"/>)", kBadAxis, kBadAxis},
        NonFiniteCase{"LowerLimit", "", R"(<limit lower="-@" upper="1"/>)", kNaNLimit,
                      kLimitWarning},
        NonFiniteCase{"UpperLimit", "", R"(<limit lower="-1" upper="@"/>)", kNaNLimit,
                      kLimitWarning},
        NonFiniteCase{"EffortAndVelocity", "",
                      R"(<limit lower="-1" upper="1" effort="@" velocity="@"/>)", kLimitWarning,
                      kLimitWarning},
        NonFiniteCase{"Dynamics", "", R"(<dynamics damping="@" friction="@"/>)", kAccepted,
                      kAccepted}),
    [](const auto& info) { return info.param.name; });

// --- Documents of odd structure or names ---

struct DocumentCase {
  const char* name;
  std::string urdf;
  Outcome outcome;
};

// Instantiated with two tables, whose prefixes Documents and KinematicsNeverReads keep the test
// names apart. A row therefore needs a name that is unique only within its own table.
class HostileDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(HostileDocument, EndsAsExpected) {
  expectOutcome(parseOutcome(GetParam().urdf), GetParam().outcome, GetParam().name);
}

// The name goes in as it is, without XML escaping, so a quote or an ampersand would change the
// document. An empty name still writes the attribute, as name="", which is what the EmptyLinkName
// row relies on.
std::string link(const std::string& name) { return "<link name=\"" + name + "\"/>"; }

// Writes neither limit, axis nor origin, so rows built from it depend only on names and on how the
// links are connected.
std::string fixedJoint(const std::string& name, const std::string& parent,
                       const std::string& child) {
  return "<joint name=\"" + name + "\" type=\"fixed\"><parent link=\"" + parent +
         "\"/><child link=\"" + child + "\"/></joint>";
}

std::string robot(const std::string& body) { return "<robot name=\"r\">" + body + "</robot>"; }

// The exception carries the cause that validation logs.
std::string validationFailed(const std::string& cause) {
  // Builds the exception text only. The log holds the bare cause, so rows give it twice: wrapped
  // here as the error, and plain in the list of error lines.
  return kPrefix + "Robot validation failed: " + cause;
}

// In the first row link 'a' is the child of its own joint, so no link is without a parent and the
// root falls back to the first link with a warning before the cycle is reported. The two-parent
// row has no such warning, since 'a' is nobody's child there. Empty names are refused while
// reading, so those rows expect no validation text and no error line.
INSTANTIATE_TEST_SUITE_P(
    Documents, HostileDocument,
    ::testing::Values(
        DocumentCase{"JointIsItsOwnParent",
                     robot(link("a") + fixedJoint("j", "a", "a")),
                     {validationFailed("Cycle detected in kinematic tree at link 'a'"),
                      {"Could not determine root link, using first link: 'a'"},
                      {"Cycle detected in kinematic tree at link 'a'"}}},
        DocumentCase{"LinkWithTwoParents",
                     robot(link("a") + link("b") + link("c") + fixedJoint("j1", "a", "b") +
                           fixedJoint("j2", "a", "c") + fixedJoint("j3", "b", "c")),
                     {validationFailed("Link 'c' has multiple parent joints"),
                      {},
                      {"Link 'c' has multiple parent joints"}}},
        DocumentCase{
            "DuplicateLink",
            robot(link("a") + link("b") + link("a") + fixedJoint("j", "a", "b")),
            {validationFailed("Duplicate link name 'a'"), {}, {"Duplicate link name 'a'"}}},
        DocumentCase{
            "DuplicateJoint",
            robot(link("a") + link("b") + link("c") + fixedJoint("j", "a", "b") +
                  fixedJoint("j", "b", "c")),
            {validationFailed("Duplicate joint name 'j'"), {}, {"Duplicate joint name 'j'"}}},
        DocumentCase{"EmptyLinkName",
                     robot(link("a") + link("")),
                     {kPrefix + "Link missing 'name' attribute", {}, {}}},
        DocumentCase{"EmptyJointName",
                     robot(link("a") + link("b") + fixedJoint("", "a", "b")),
                     {kPrefix + "Joint missing 'name' attribute", {}, {}}},
        DocumentCase{
            "NonAsciiNames",
            robot(link("基座") + link("Glied-ä") + fixedJoint("Gelenk_ß", "基座", "Glied-ä")),
            {}}),
    [](const auto& info) { return info.param.name; });

// --- What kinematics never reads: reported and left out, never a refusal ---

std::string joint(const std::string& type, const std::string& body) {
  return R"(<joint name="j" type=")" + type + R"("><parent link="a"/><child link="b"/>)" + body +
         "</joint>";
}

// Returns both links that joint() connects, so a row must not add link("b") again or it would fail
// as a duplicate. The sphere is valid, which leaves the colour as the only thing to complain
// about.
std::string coloured(const std::string& rgba) {
  return R"(<link name="a"><visual><geometry><sphere radius="1"/></geometry>)"
         R"(<material name="m"><color rgba=")" +
         rgba + R"("/></material></visual></link>)" + link("b");
}

// Gives no effort or velocity. Used on a fixed joint too, where a well-formed limit must load
// without a warning.
const std::string kMovingLimit = R"(<limit lower="-1" upper="1"/>)";

// Each file loads (with the warnings shown) or is refused, as a reader that
// follows the kinematics alone would; the still-refused rows change the answer.
INSTANTIATE_TEST_SUITE_P(
    KinematicsNeverReads, HostileDocument,
    ::testing::Values(
        DocumentCase{
            "FixedJointLimitsUpsideDown",
            robot(link("a") + link("b") + joint("fixed", R"(<limit lower="1" upper="0"/>)")),
            {"",
             {"Ignoring the <limit> of fixed joint 'j': Joint 'j' has lower limit 1 "
              "above upper limit 0"},
             {}}},
        DocumentCase{
            "FixedJointLimitNaN",
            robot(link("a") + link("b") + joint("fixed", R"(<limit lower="nan" upper="0"/>)")),
            {"",
             {"Ignoring the <limit> of fixed joint 'j': Joint 'j' has a NaN position "
              "limit"},
             {}}},
        DocumentCase{"FixedJointLimitsFineAreKept",
                     robot(link("a") + link("b") + joint("fixed", kMovingLimit)),
                     {}},
        DocumentCase{
            "RevoluteLimitsUpsideDownStillRefused",
            robot(link("a") + link("b") + joint("revolute", R"(<limit lower="1" upper="0"/>)")),
            {kPrefix + "Joint 'j' has lower limit 1 above upper limit 0", {}, {}}},
        DocumentCase{"ColourOfFiveNumbers",
                     robot(coloured("1 0 0 1 1") + joint("fixed", "")),
                     {"",
                      {"Ignoring the colour of a visual of link 'a': Invalid number in "
                       "attribute 'rgba' of <color>: '1 0 0 1 1'"},
                      {}}},
        DocumentCase{"ColourOfThreeNumbers",
                     robot(coloured("1 0 0") + joint("fixed", "")),
                     {"",
                      {"Ignoring the colour of a visual of link 'a': Invalid number in "
                       "attribute 'rgba' of <color>: '1 0 0'"},
                      {}}},
        DocumentCase{"ColourOfWords",
                     robot(coloured("red") + joint("fixed", "")),
                     {"",
                      {"Ignoring the colour of a visual of link 'a': Invalid number in "
                       "attribute 'rgba' of <color>: 'red'"},
                      {}}},
        DocumentCase{"UnknownElementsOncePerName",
                     "<robot name=\"r\">\n<link name=\"a\"><sensor/></link>\n" + link("b") +
                         "\n<plugin/>\n<plugin/>\n<plugin/>\n" +
                         joint("revolute", kMovingLimit + "<lmit/>") + "\n</robot>",
                     {"",
                      {"Ignoring unknown element <sensor> in <link> at line 2",
                       "Ignoring unknown element <plugin> in <robot> at line 4 (and 2 more)",
                       "Ignoring unknown element <lmit> in <joint> at line 7"},
                      {}}},
        DocumentCase{"KnownElementsNotReadAreQuiet",
                     robot(link("a") + link("b") + joint("fixed", "<calibration/>") +
                           "<material name=\"m\"/><transmission/><gazebo/>"),
                     {}},
        DocumentCase{"JointOriginStillRefused",
                     robot(link("a") + link("b") + joint("fixed", R"(<origin xyz="0 0 x"/>)")),
                     {kPrefix + "Invalid number in attribute 'xyz' of <origin>: '0 0 x'", {}, {}}},
        DocumentCase{"AxisStillRefused",
                     robot(link("a") + link("b") +
                           joint("revolute", kMovingLimit + R"(<axis xyz="0 0 0"/>)")),
                     {kPrefix + "Joint 'j' has a zero or non-finite axis", {}, {}}},
        DocumentCase{"MissingChildLinkStillRefused",
                     robot(link("a") + joint("fixed", "")),
                     {validationFailed("Joint 'j' references non-existent child link 'b'"),
                      {},
                      {"Joint 'j' references non-existent child link 'b'"}}}),
    [](const auto& info) { return info.param.name; });

// Opens all the elements first and then closes them, giving one element per level; a depth of 0
// gives an empty text.
std::string nested(const std::string& tag, int depth) {
  std::string text;
  // A level takes the tag twice plus five characters for "<>" and "</>". For "visual" that is 17
  // bytes, so 100000 levels reserve 1.7 million. The cast comes first so that the product is
  // computed as size_t, not int.
  text.reserve(static_cast<std::size_t>(depth) * (2 * tag.size() + 5));
  for (int i = 0; i < depth; ++i) text += "<" + tag + ">";
  for (int i = 0; i < depth; ++i) text += "</" + tag + ">";
  return text;
}

// Only the outermost of the nested elements is read, without recursion.
TEST(HostileDocument, HundredThousandLevelsInsideLinkAndJoint) {
  // The outermost visual holds only another visual, so its geometry is missing. The prefix appears
  // twice because the inner error's full text is quoted inside the outer one. Only the error is
  // compared, so warnings would not fail this test.
  EXPECT_EQ(
      parseOutcome(robot("<link name=\"a\">" + nested("visual", 100000) + "</link>")).error,
      kPrefix + "Error parsing visual for link 'a': " + kPrefix + "Geometry element is missing");
  // This local string hides the joint() helper within the test. Its origin has neither xyz nor
  // rpy, and the document must still load.
  const std::string joint = "<joint name=\"j\" type=\"fixed\">" + nested("origin", 100000) +
                            "<parent link=\"a\"/><child link=\"b\"/></joint>";
  EXPECT_EQ(parseOutcome(robot(link("a") + link("b") + joint)).error, "");
}

// --- Size ---

std::string chainOf(int links) {
  // Writes all links before the joints. chainOf(3) gives l0, l1 and l2, with j1 from l0 to l1 and
  // j2 from l1 to l2.
  std::ostringstream urdf;
  urdf << "<robot name=\"chain\">";
  for (int i = 0; i < links; ++i) urdf << "<link name=\"l" << i << "\"/>";
  // Starts at 1 because joint i leads to link i. This leaves l0 without a parent, which makes it
  // the root, and gives one joint fewer than links.
  for (int i = 1; i < links; ++i) {
    urdf << "<joint name=\"j" << i << "\" type=\"revolute\"><parent link=\"l" << i - 1
         << "\"/><child link=\"l" << i << "\"/><origin xyz=\"0 0 0.1\"/><axis xyz=\"0 0 1\"/>"
         << "<limit lower=\"-1\" upper=\"1\"/></joint>";
  }
  urdf << "</robot>";
  return urdf.str();
}

// Reading is linear in the length (see the parse benchmark); here only the result.
TEST(HostileSize, HundredThousandLinkChainParsesAndValidates) {
  const int links = 100000;
  LogCapture quiet(spdlog::level::off);
  const auto parsed = URDFParser().parseString(chainOf(links));
  EXPECT_EQ(parsed->getLinks().size(), static_cast<std::size_t>(links));
  EXPECT_EQ(parsed->getRootLink(), "l0");
  // The last link and its joint share the index links - 1, so these literal names must change
  // together with the count.
  EXPECT_EQ(parsed->getParentJoint("l99999")->getName(), "j99999");
  EXPECT_TRUE(parsed->validate());
}

// 50 times 1048576, which is 52428800 bytes.
const std::size_t kFiftyMegabytes = 50u << 20;

// Every line that names the robot quotes its first 256 bytes only.
TEST(HostileSize, FiftyMegabyteNameIsCutInLogLines) {
  const std::string name(kFiftyMegabytes, 'n');
  LogCapture log;
  const auto parsed =
      URDFParser().parseString("<robot name=\"" + name + "\">" + link("a") + "</robot>");
  // The robot keeps its name in full; only the log lines shorten it.
  EXPECT_EQ(parsed->getName().size(), kFiftyMegabytes);
  const std::string quoted = "'" + name.substr(0, 256) + "...'";
  const Lines info = log.messages("info");
  // The count is exact, so adding or removing an info line that quotes the robot's name means
  // changing the 3.
  EXPECT_EQ(std::count_if(
                info.begin(), info.end(),
                [&](const std::string& line) { return line.find(quoted) != std::string::npos; }),
            3);
  // Covers all captured lines, not just the info ones. The quoted name takes 261 bytes with its
  // quotes and dots, which leaves at most 138 for the rest; a line quoting it twice would fail.
  for (const std::string& line : log.lines()) EXPECT_LT(line.size(), 400u);
}

TEST(HostileSize, FiftyMegabyteNumberTextIsCutInTheMessage) {
  // The attribute holds two fields, a huge run of ones and a 0. The 256 bytes shown in the message
  // all come from the first.
  const std::string text(kFiftyMegabytes, '1');
  EXPECT_EQ(
      parseOutcome(robotWith("", "<origin xyz=\"" + text + " 0\"/>")).error,
      kPrefix + "Invalid number in attribute 'xyz' of <origin>: '" + text.substr(0, 256) + "...'");
  // Each "1 " is a valid number by itself, so what is wrong is how many there are: 26214400 of
  // them. The lambda runs at once and lets the result be const.
  const std::string many_numbers = [] {
    std::string numbers;
    while (numbers.size() < kFiftyMegabytes) numbers += "1 ";
    return numbers;
  }();
  // The shortened text is 128 copies of "1 ", so it ends in a space just before the dots.
  EXPECT_EQ(parseOutcome(robotWith("", "<origin rpy=\"" + many_numbers + "\"/>")).error,
            kPrefix + "Invalid number in attribute 'rpy' of <origin>: '" +
                many_numbers.substr(0, 256) + "...'");
}

// A cut never splits a character: 300 two-byte letters keep 128 whole ones.
TEST(HostileSize, LongNonAsciiNameIsCutBetweenCharacters) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "ä";
  LogCapture log;
  URDFParser().parseString("<robot name=\"" + name + "\">" + link("a") + "</robot>");
  std::string kept;
  for (int i = 0; i < 128; ++i) kept += "ä";
  // Expects this to be the second info line, so a new info line logged before it would shift the
  // index. at() throws when there are fewer than two, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(log.messages("info").at(1), "Parsing robot '" + kept + "...'");
}

}  // namespace
}  // namespace yarvel
