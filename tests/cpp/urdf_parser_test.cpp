// Entry points of the URDF reader: error messages and XML line numbers,
// root-link choice, log lines, the base directory for mesh names, and
// robustness against files and inputs that are not URDF at all.
#include "yarvel/urdf_parser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <streambuf>

#include "support/log_capture.hpp"
#include "support/robot_files.hpp"

namespace yarvel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using Lines = std::vector<std::string>;

// The whole of a string literal, NUL bytes included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the NUL the compiler appends to the literal, so N - 1 drops that one and keeps the
  // embedded ones: "a\0b" has N = 4 and gives a string of 3 bytes. Building the string from the
  // pointer alone would stop at the first NUL and give just "a".
  return std::string(literal, N - 1);
}

// The what() text of the exception thrown by parseString, or "" if none.
std::string parseError(const std::string& urdf) {
  try {
    // The robot is discarded; a return without an exception is what the callers read as
    // "accepted". An exception of another type is not caught here and fails the calling test.
    URDFParser().parseString(urdf);
  } catch (const URDFParseException& error) {
    return error.what();
  }
  return "";
}

TEST(URDFParseExceptionTest, PrefixesMessageWithLineWhenThereIsOne) {
  // EXPECT_STREQ compares the text, not the pointers. A line of -1 means there is no line, while 0
  // still counts as one, so a check for a positive line number would break the third expectation.
  EXPECT_STREQ(URDFParseException("x", -1).what(), "URDF parse error: x");
  EXPECT_STREQ(URDFParseException("x", 3).what(), "URDF parse error at line 3: x");
  EXPECT_STREQ(URDFParseException("x", 0).what(), "URDF parse error at line 0: x");
  EXPECT_EQ(URDFParseException("x", 3).getLine(), 3);
  EXPECT_EQ(URDFParseException("x", -1).getLine(), -1);
}

// One input with its complete expected error. An empty `what` means that the document must parse,
// because parseError returns "" then.
struct MalformedCase {
  // Becomes the suffix of the test name through the lambda given to each instantiation, so it must
  // be unique within its suite and made of letters, digits or underscores.
  const char* name;
  std::string urdf;
  std::string what;
};

class MalformedDocument : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDocument, ThrowsExactMessage) {
  // Must be a named object: an unnamed temporary would be destroyed before the parse on the next
  // line.
  LogCapture quiet(spdlog::level::off);
  EXPECT_EQ(parseError(GetParam().urdf), GetParam().what);
}

// The start of every expected message that carries no line number. It is a std::string so that
// literals can be appended with + and comparisons with what() look at the text.
const std::string kPrefix = "URDF parse error: ";

// A robot with the links base and tip around the given joint element.
std::string withJoint(const std::string& joint) {
  // Both links exist already, so a joint from base to tip forms a valid tree and a case fails only
  // for the defect in its own joint text.
  return R"(<robot name="r"><link name="base"/><link name="tip"/>)" + joint + "</robot>";
}

// A robot with one link named base whose body is given.
std::string withLinkBody(const std::string& body) {
  // The body is inserted as it stands, without escaping. The link name must stay "base", since
  // visualError and collisionError spell it out.
  return R"(<robot name="r"><link name="base">)" + body + "</link></robot>";
}

// The prefix appears twice because the text of the inner exception, prefix included, becomes part
// of the outer message. visualError("Unknown geometry type") gives "URDF parse error: Error
// parsing visual for link 'base': URDF parse error: Unknown geometry type".
std::string visualError(const std::string& inner) {
  return kPrefix + "Error parsing visual for link 'base': " + kPrefix + inner;
}

std::string collisionError(const std::string& inner) {
  return kPrefix + "Error parsing collision for link 'base': " + kPrefix + inner;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedDocument,
    ::testing::Values(
        MalformedCase{"Empty", "",
                      "URDF parse error at line 1: XML parse error: No document element found"},
        MalformedCase{"TagMismatchOnThirdLine", "<a>\n<b>\n</c>",
                      "URDF parse error at line 3: XML parse error: Start-end tags mismatch"},
        MalformedCase{"UnclosedRobot", R"(<robot name="r">)",
                      "URDF parse error at line 1: XML parse error: Start-end tags mismatch"},
        MalformedCase{"OtherRootElement", R"(<model name="m"/>)",
                      kPrefix + "Missing <robot> root element"},
        MalformedCase{"RobotNotTopLevel", R"(<urdf><robot name="r"/></urdf>)",
                      kPrefix + "Missing <robot> root element"},
        MalformedCase{"RobotNameEmpty", R"(<robot name=""><link name="a"/></robot>)",
                      kPrefix + "Robot missing 'name' attribute"},
        MalformedCase{"RobotNameMissing", R"(<robot><link name="a"/></robot>)",
                      kPrefix + "Robot missing 'name' attribute"},
        MalformedCase{"NoLinks", R"(<robot name="r"/>)",
                      kPrefix + "Robot validation failed: Robot has no links"},
        MalformedCase{"LinkNameMissing", R"(<robot name="r"><link/></robot>)",
                      kPrefix + "Link missing 'name' attribute"},
        MalformedCase{"VisualWithoutGeometry", withLinkBody("<visual/>"),
                      visualError("Geometry element is missing")},
        MalformedCase{"BoxWithoutSize",
                      withLinkBody("<visual><geometry><box/></geometry></visual>"),
                      visualError("Box geometry missing 'size' attribute")},
        MalformedCase{"BoxWithEmptySize",
                      withLinkBody(R"(<visual><geometry><box size=""/></geometry></visual>)"),
                      visualError("Box geometry missing 'size' attribute")},
        MalformedCase{"MeshWithoutFilename",
                      withLinkBody("<collision><geometry><mesh/></geometry></collision>"),
                      collisionError("Mesh geometry missing 'filename' attribute")},
        MalformedCase{"CollisionWithCapsule",
                      withLinkBody(R"(<collision><geometry><capsule radius="1" length="2"/>)"
                                   "</geometry></collision>"),
                      collisionError("Unknown geometry type")},
        MalformedCase{"EmptyGeometry", withLinkBody("<visual><geometry/></visual>"),
                      visualError("Unknown geometry type")},
        // Malformed numbers inside a link arrive wrapped like every link error (a
        // malformed colour is only warned about: see the hostile documents).
        MalformedCase{"MeshScaleCommas",
                      withLinkBody(R"(<visual><geometry><mesh filename="m.stl" scale="1,1,1"/>)"
                                   "</geometry></visual>"),
                      visualError("Invalid number in attribute 'scale' of <mesh>: '1,1,1'")},
        MalformedCase{"MassWithUnit", withLinkBody(R"(<inertial><mass value="2kg"/></inertial>)"),
                      kPrefix + "Error parsing inertial for link 'base': " + kPrefix +
                          "Invalid number in attribute 'value' of <mass>: '2kg'"},
        MalformedCase{"JointNameMissing", withJoint(R"(<joint type="fixed"/>)"),
                      kPrefix + "Joint missing 'name' attribute"},
        MalformedCase{"JointTypeMissing", withJoint(R"(<joint name="j"/>)"),
                      kPrefix + "Joint 'j' missing 'type' attribute"},
        MalformedCase{"JointTypeCapitalised", withJoint(R"(<joint name="j" type="Revolute"/>)"),
                      kPrefix + "Unknown joint type: Revolute"},
        MalformedCase{"JointTypePadded", withJoint(R"(<joint name="j" type=" fixed"/>)"),
                      kPrefix + "Unknown joint type:  fixed"},
        MalformedCase{"JointWithoutParentOrChild", withJoint(R"(<joint name="j" type="fixed"/>)"),
                      kPrefix + "Joint 'j' missing <parent> element"},
        MalformedCase{"ParentWithoutLink",
                      withJoint(R"(<joint name="j" type="fixed"><parent/><child link="tip"/>)"
                                "</joint>"),
                      kPrefix + "Joint 'j' parent missing 'link' attribute"},
        MalformedCase{"JointWithoutChild",
                      withJoint(R"(<joint name="j" type="fixed"><parent link="base"/></joint>)"),
                      kPrefix + "Joint 'j' missing <child> element"},
        MalformedCase{"ChildLinkEmpty",
                      withJoint(R"(<joint name="j" type="fixed"><parent link="base"/>)"
                                R"(<child link=""/></joint>)"),
                      kPrefix + "Joint 'j' child missing 'link' attribute"},
        MalformedCase{"JointToMissingLink",
                      withJoint(R"(<joint name="j" type="fixed"><parent link="base"/>)"
                                R"(<child link="nowhere"/></joint>)"),
                      kPrefix + "Robot validation failed: Joint 'j' references non-existent "
                                "child link 'nowhere'"},
        // Everything before the first NUL byte is a complete robot; the rest
        // must not be dropped silently.
        MalformedCase{"NulByteAfterDocument",
                      bytes("<robot name=\"r\">\n<link name=\"a\"/>\n</robot>\n\0junk"),
                      "URDF parse error at line 4: XML parse error: NUL character in document"},
        MalformedCase{"NulByteInsideDocument",
                      bytes("<robot name=\"r\">\n\0<link name=\"a\"/></robot>"),
                      "URDF parse error at line 1: XML parse error: Start-end tags mismatch"}),
    [](const auto& info) { return info.param.name; });

// Unexpanded xacro fails wherever its first macro or missing attribute meets
// the reader; every such failure says why, after its own message (and the line
// number of an XML error stays in front). Text without "${" or the xacro
// namespace gets no hint, and xacro-looking text that is valid URDF parses.
const std::string kXacroHint = " (this looks like a xacro file: expand it with xacro first)";
// Begins with a space so that it can be spliced directly after an element name or another
// attribute. OlderNamespaceUri uses a different address and still expects the hint, so recognition
// must not depend on this exact text.
const std::string kXacroNamespace = R"( xmlns:xacro="http://www.ros.org/wiki/xacro")";

class XacroLookingDocument : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(XacroLookingDocument, ErrorCarriesTheHint) {
  LogCapture quiet(spdlog::level::off);
  // For the one case that is valid URDF the expected text is "", which is what parseError returns
  // when nothing is thrown.
  EXPECT_EQ(parseError(GetParam().urdf), GetParam().what);
}

// Joint number errors carry the prefix once, unlike those inside a link, which are wrapped. The
// hint is added only to a failure: the last case has the namespace and parses.
// DollarWithoutBraceIsNoHint does fail, for want of links, but "$r" is not "${", so its message
// stays bare.
INSTANTIATE_TEST_SUITE_P(
    Documents, XacroLookingDocument,
    ::testing::Values(
        MalformedCase{"MacroFileWithoutRobotName",
                      "<robot" + kXacroNamespace + R"(><xacro:macro name="arm"/></robot>)",
                      kPrefix + "Robot missing 'name' attribute" + kXacroHint},
        MalformedCase{"OlderNamespaceUri",
                      R"(<robot name="r" xmlns:xacro="http://ros.org/wiki/xacro"/>)",
                      kPrefix + "Robot validation failed: Robot has no links" + kXacroHint},
        MalformedCase{
            "JointOriginExpression",
            withJoint(R"(<joint name="j" type="fixed"><parent link="base"/>)"
                      R"(<child link="tip"/><origin rpy="0 ${pi/2} 0"/></joint>)"),
            kPrefix + "Invalid number in attribute 'rpy' of <origin>: '0 ${pi/2} 0'" + kXacroHint},
        MalformedCase{
            "LimitExpression",
            withJoint(R"(<joint name="j" type="revolute"><parent link="base"/>)"
                      R"(<child link="tip"/><limit lower="${-pi}" upper="1"/></joint>)"),
            kPrefix + "Invalid number in attribute 'lower' of <limit>: '${-pi}'" + kXacroHint},
        // Once, at the end of the outer message, not inside the nested one.
        MalformedCase{
            "BoxSizeInsideLink",
            withLinkBody(R"(<collision><geometry><box size="${w} 1 1"/>)"
                         "</geometry></collision>"),
            collisionError("Invalid number in attribute 'size' of <box>: '${w} 1 1'") + kXacroHint},
        MalformedCase{
            "XmlErrorKeepsItsLine", "<robot name=\"r\">\n<link name=\"${n}\">",
            "URDF parse error at line 2: XML parse error: Start-end tags mismatch" + kXacroHint},
        MalformedCase{"DollarWithoutBraceIsNoHint", R"(<robot name="$r"/>)",
                      kPrefix + "Robot validation failed: Robot has no links"},
        MalformedCase{"ValidUrdfWithTheNamespaceParses",
                      "<robot name=\"r\"" + kXacroNamespace + R"(><link name="a"/></robot>)", ""}),
    [](const auto& info) { return info.param.name; });

// Cases where parsing stops on a later line than the first.
struct XmlLineCase {
  const char* name;
  std::string xml;
  // Counted from one: the number of line feeds before the place where the XML parser stopped, plus
  // one.
  int line;
};

class XmlErrorLine : public ::testing::TestWithParam<XmlLineCase> {};

TEST_P(XmlErrorLine, CountsLineFeedsBeforeErrorOffset) {
  try {
    // Called directly rather than through parseError, which returns only the text and would lose
    // getLine().
    URDFParser().parseString(GetParam().xml);
    // Reached only if the document was accepted. Without it, a parse that throws nothing would
    // pass with no check made.
    FAIL() << "no exception";
  } catch (const URDFParseException& error) {
    EXPECT_EQ(error.getLine(), GetParam().line) << error.what();
    const std::string expected_start =
        "URDF parse error at line " + std::to_string(GetParam().line) + ": XML parse error: ";
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins with"
    // and anything else is npos. The rest of the message, which comes from the XML parser and
    // differs between cases, is left open.
    EXPECT_EQ(std::string(error.what()).rfind(expected_start, 0), 0u) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, XmlErrorLine,
    ::testing::Values(
        XmlLineCase{"Empty", "", 1}, XmlLineCase{"MismatchOnThirdLine", "<a>\n<b>\n</c>", 3},
        XmlLineCase{"MisspelledClosingTag",
                    "<robot name=\"r\">\n  <link name=\"a\">\n  </lnk>\n</robot>\n", 3},
        XmlLineCase{"CarriageReturnLineFeeds", "<robot name=\"r\">\r\n<link>\r\n</robot>\r\n", 3},
        XmlLineCase{"UnquotedAttributeOnSecondLine", "<robot name=\"r\">\n<link name=a/>", 2},
        XmlLineCase{"TruncatedInsideComment", "<robot name=\"r\">\n\n<!-- unfinished", 3},
        // No element at all: the parser stops at the very end of the text.
        XmlLineCase{"TextOnly", "just some text\nover two lines\n", 3},
        XmlLineCase{"BinaryBeforeNul",
                    bytes("\x7f"
                          "ELF\x02\x01\x01\0\0\0\n"),
                    1}),
    [](const auto& info) { return info.param.name; });

// Every truncation of a real robot file must fail cleanly, never crash or
// succeed half-read; the text ends right after the closing robot tag.
TEST(URDFParserRobustness, EveryTruncationOfArm7Fails) {
  const std::string text = testing::robotText("arm7");
  // Index just past the last closing robot tag. Whatever follows it in the file is left out, since
  // a cut there would still leave a complete robot.
  const std::size_t complete = text.rfind("</robot>") + std::string("</robot>").size();
  LogCapture quiet(spdlog::level::off);
  // One parser serves all the cuts, so the successful parse at the end also shows that earlier
  // failures leave it usable.
  URDFParser parser;
  // Tries lengths 0, 7, 14 and so on, all below `complete`, so even the longest cut lacks at least
  // the final ">". Length 0 is the empty document.
  for (std::size_t length = 0; length < complete; length += 7) {
    EXPECT_THROW(parser.parseString(text.substr(0, length)), URDFParseException) << length;
  }
  EXPECT_NO_THROW(parser.parseString(text.substr(0, complete)));
}

TEST(URDFParserRobustness, ArbitraryBytesFailWithParseException) {
  // Hides the helper template bytes() for the rest of this test.
  std::string bytes;
  // A fixed seed gives the same 200 inputs in every run, so a failure can be repeated. The type
  // must stay unsigned: the multiplication below overflows, which wraps for unsigned values and is
  // undefined for signed ones.
  unsigned state = 12345;
  LogCapture quiet(spdlog::level::off);
  for (int round = 0; round < 200; ++round) {
    // Only the text is reset. The generator state runs on, so each round gets the next stretch of
    // the sequence instead of the same 300 bytes.
    bytes.clear();
    for (int i = 0; i < 300; ++i) {
      state = state * 1103515245u + 12345u;
      // Takes bits 16 to 23 of the state. The low bits of such a generator repeat after very few
      // steps, the lowest simply alternating, and would make poor test bytes.
      bytes.push_back(static_cast<char>(state >> 16));
    }
    if (round % 2) bytes = "<robot name=\"r\">" + bytes;  // also get past the first tag
    EXPECT_THROW(URDFParser().parseString(bytes), URDFParseException);
  }
}

TEST(URDFParserRobustness, DeeplyNestedElementsAreIgnoredWithoutRecursion) {
  // Deep enough to exhaust a usual stack if each level cost a call: at 100 bytes per frame this
  // would need 20 MB, where 8 MB is a common limit.
  const int depth = 200000;
  std::string urdf = R"(<robot name="r"><link name="a"/>)";
  for (int i = 0; i < depth; ++i) urdf += "<x>";
  for (int i = 0; i < depth; ++i) urdf += "</x>";
  urdf += "</robot>";
  LogCapture quiet(spdlog::level::off);
  // The nested chain sits beside the link as an unknown child of the robot, so the result must
  // still hold exactly the one link.
  EXPECT_EQ(URDFParser().parseString(urdf)->getLinks().size(), 1u);
}

// Entities are never expanded from outside: an external entity stays the
// literal reference text, and nothing but the document is read.
TEST(URDFParserRobustness, ExternalEntitiesAreNotResolved) {
  const auto robot = URDFParser().parseString(
      "<!DOCTYPE robot [<!ENTITY host SYSTEM \"/etc/hostname\">]>\n"
      "<robot name=\"r&amp;&host;\"><link name=\"a\"/></robot>");
  // The two references are treated differently: the predefined &amp; becomes "&", while &host;
  // stays as written, so "r" + "&" + "&host;" gives the expected name.
  EXPECT_EQ(robot->getName(), "r&&host;");
}

// The name goes in without escaping, so it must not contain quotes or markup characters.
std::string link(const char* name) { return std::string("<link name=\"") + name + "\"/>"; }

// The type is fixed because a revolute joint without a <limit> would add a warning to the log, and
// some callers compare the warnings exactly.
std::string joint(const char* name, const char* parent, const char* child) {
  return std::string("<joint name=\"") + name + "\" type=\"fixed\"><parent link=\"" + parent +
         "\"/><child link=\"" + child + "\"/></joint>";
}

TEST(URDFParserRootLink, IsFirstLinkThatNoJointEntersWhateverTheElementOrder) {
  LogCapture log;
  // The joint stands before both links and its child "c" before its parent "b". Taking the first
  // link, or resolving names while reading, would therefore give a wrong answer: "c" is skipped
  // because j enters it, which leaves "b".
  const auto robot = URDFParser().parseString("<robot name=\"r\">" + joint("j", "b", "c") +
                                              link("c") + link("b") + "</robot>");
  EXPECT_EQ(robot->getRootLink(), "b");
  EXPECT_EQ(robot->getLinks().front()->getName(), "c");  // document order kept
  // Index 2 because two info lines come first, the one with the byte count and the one naming the
  // robot. A new info line before the root choice would shift it.
  EXPECT_EQ(log.messages("info")[2], "Root link determined: 'b'");
}

TEST(URDFParserRootLink, SingleLinkIsRoot) {
  EXPECT_EQ(
      URDFParser().parseString("<robot name=\"r\">" + link("only") + "</robot>")->getRootLink(),
      "only");
}

TEST(URDFParserRootLink, CycleFallsBackToFirstLinkAndFailsValidation) {
  LogCapture log;
  // j1 enters b and j2 enters a, so no link is free of an entering joint. The fallback picks a,
  // the first link, and validation then finds the cycle from there.
  EXPECT_EQ(parseError("<robot name=\"r\">" + link("a") + link("b") + joint("j1", "a", "b") +
                       joint("j2", "b", "a") + "</robot>"),
            kPrefix + "Robot validation failed: Cycle detected in kinematic tree at link 'a'");
  // Compares the whole list, so an additional warning would fail the test too.
  EXPECT_EQ(log.messages("warning"), Lines{"Could not determine root link, using first link: 'a'"});
  EXPECT_EQ(log.messages("error"), Lines{"Cycle detected in kinematic tree at link 'a'"});
}

TEST(URDFParserLog, SuccessfulParseLogsEachStepAtItsLevel) {
  // Link c stands after both joints, yet its log line is expected before theirs: all links are
  // read before any joint, which is what lets joints refer to links further down. Only the
  // revolute joint lacks a needed <limit>; the continuous one must not cause a warning.
  const std::string urdf = "<robot name=\"r\">" + link("a") + link("b") +
                           R"(<joint name="j" type="revolute"><parent link="a"/>)"
                           R"(<child link="b"/></joint><joint name="k" type="continuous">)"
                           R"(<parent link="b"/><child link="c"/></joint>)" +
                           link("c") + "</robot>";
  // The lines for single links and joints are logged at debug level, so they appear only with the
  // capture lowered to it.
  LogCapture log(spdlog::level::debug);
  URDFParser().parseString(urdf);
  // The parentheses around Lines{...} are required: the preprocessor does not group by braces and
  // would split the list at its commas into extra macro arguments.
  EXPECT_EQ(log.lines(),
            (Lines{"info: Parsing URDF from string (" + std::to_string(urdf.size()) + " bytes)",
                   "info: Parsing robot 'r'", "debug: Parsing link 'a'", "debug: Parsing link 'b'",
                   "debug: Parsing link 'c'", "debug: Parsing joint 'j' of type 'revolute'",
                   "warning: Joint 'j' of type 'revolute' missing <limit> element",
                   "debug: Parsing joint 'k' of type 'continuous'",
                   "info: Root link determined: 'a'", "info: Robot 'r' validation passed",
                   "info: Successfully parsed robot 'r' with 3 links and 2 joints"}));
}

TEST(URDFParserLog, ValidationFailureLogsTheReason) {
  LogCapture log;
  // Only the log matters here, so the returned text is dropped. The child "tip" exists, which
  // leaves the parent as the single bad reference.
  parseError(withJoint(R"(<joint name="j" type="fixed"><parent link="ghost"/>)"
                       R"(<child link="tip"/></joint>)"));
  EXPECT_EQ(log.messages("error"), Lines{"Joint 'j' references non-existent parent link 'ghost'"});
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "yarvel-urdf-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal. It
    // returns that same buffer, which is copied into path_ before `pattern` goes away.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code reports failure instead of throwing. An exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Writes `text` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the caller parses it.
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

// The mesh name is relative so that the base directory shows in the result. No test writes a.stl:
// only the resolved name is compared, and parsing must succeed without the file.
const char* kMeshRobot = R"(<robot name="m"><link name="a"><visual><geometry>
  <mesh filename="meshes/a.stl"/></geometry></visual></link></robot>)";

std::string meshOf(const std::shared_ptr<Robot>& robot) {
  // at(0) throws if the visual was lost, where operator[] on an empty vector would be undefined.
  return robot->getLink("a")->getVisuals().at(0).geometry.mesh_filename;
}

TEST(URDFParserFiles, MissingFileFailsAfterOnlyTheInfoLine) {
  TempDir dir;
  const std::string path = dir.path() + "/absent.urdf";
  LogCapture log;
  try {
    URDFParser().parseFile(path);
    FAIL() << "no exception";
  } catch (const URDFParseException& error) {
    // Compares contents, not addresses, because the right side is a std::string.
    EXPECT_EQ(error.what(), kPrefix + "Could not open file: " + path);
    // -1 because the failure comes before there is any XML to have a line.
    EXPECT_EQ(error.getLine(), -1);
  }
  // The complete log: the failure itself is reported through the exception alone.
  EXPECT_EQ(log.lines(), Lines{"info: Parsing URDF file: " + path});
}

// Neither may be read as a document: a directory has no text and a FIFO
// without a writer would block the reader for ever.
TEST(URDFParserFiles, DirectoryAndFifoAreNotOpened) {
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe.urdf";
  // An ASSERT, because if the FIFO were not created, the path would be a missing file with the
  // same "Could not open file" message, and the test would pass without testing anything. TempDir
  // still cleans up on the early return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  LogCapture quiet(spdlog::level::off);
  for (const std::string& path : {dir.path(), fifo}) {
    try {
      URDFParser().parseFile(path);
      FAIL() << "no exception for " << path;
    } catch (const URDFParseException& error) {
      EXPECT_EQ(error.what(), kPrefix + "Could not open file: " + path);
    }
  }
}

TEST(URDFParserFiles, UnreadableFileIsNotOpened) {
  TempDir dir;
  const std::string path = dir.write("secret.urdf", "<robot name=\"r\">" + link("a") + "</robot>");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Root may read a file whatever its mode bits, so the test tries the access itself instead of
  // trusting the chmod. The later removal is not hindered, since deleting depends on the
  // permissions of the directory and not of the file.
  if (std::ifstream(path).is_open()) {
    GTEST_SKIP() << "this user can read a file without read permission (running as root?)";
  }
  LogCapture quiet(spdlog::level::off);
  try {
    URDFParser().parseFile(path);
    FAIL() << "no exception";
  } catch (const URDFParseException& error) {
    EXPECT_EQ(error.what(), kPrefix + "Could not open file: " + path);
  }
}

// The system would open the file named by the text before the NUL, which is
// not the file the caller asked for.
TEST(URDFParserFiles, PathWithNulIsRefused) {
  TempDir dir;
  // The file named by the part before the NUL exists and is a valid robot, so a path cut short
  // there would parse and reach FAIL.
  const std::string real = dir.write("r.urdf", "<robot name=\"r\">" + link("a") + "</robot>");
  LogCapture quiet(spdlog::level::off);
  try {
    // The NUL is added as a counted string: appending a literal that starts with \0 would add
    // nothing, as its text ends at once.
    URDFParser().parseFile(real + std::string(1, '\0') + ".backup");
    FAIL() << "no exception";
  } catch (const URDFParseException& error) {
    EXPECT_EQ(error.what(), kPrefix + "File path contains a NUL character");
  }
}

TEST(URDFParserFiles, ParsesFileAndNamesItInTheLog) {
  TempDir dir;
  const std::string path = dir.write("one.urdf", "<robot name=\"one\">" + link("a") + "</robot>");
  LogCapture log;
  EXPECT_EQ(URDFParser().parseFile(path)->getName(), "one");
  // The file name must be the first info line; those of the parse itself follow it.
  EXPECT_EQ(log.messages("info").front(), "Parsing URDF file: " + path);
}

// --- Streams ---

// Hands out `text` one character per refill; past its end, calls `at_end`,
// which may throw as a failing device or allocation would.
class TrickleBuffer : public std::streambuf {
 public:
  // Keeps its own copy of the text, because underflow hands the stream pointers into it. The text
  // must not change while it is being read.
  TrickleBuffer(std::string text, std::function<void()> at_end)
      : text_(std::move(text)), at_end_(std::move(at_end)) {}

 protected:
  // The stream calls this when its current character is used up, so at_end_ runs only after all
  // the text has been delivered. If at_end_ returns, the reader sees a normal end of input. If it
  // throws, the exception leaves through the stream; standard input functions turn that into
  // badbit by default, which a reader has to tell apart from a plain end.
  int_type underflow() override {
    if (next_ == text_.size()) {
      at_end_();
      return traits_type::eof();
    }
    char* at = &text_[next_++];
    setg(at, at, at + 1);
    // to_int_type goes through unsigned char, so a 0xFF byte cannot be mistaken for the
    // end-of-file value.
    return traits_type::to_int_type(*at);
  }

 private:
  std::string text_;
  std::function<void()> at_end_;
  std::size_t next_ = 0;
};

struct StreamCase {
  const char* name;
  std::string text;
  std::function<void()> at_end;
  std::string outcome;  // "" for a robot, else the error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StreamCase. Without it the parameter would be printed as raw object bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamRead : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamRead, EndsInRobotOrReadError) {
  TrickleBuffer buffer(GetParam().text, GetParam().at_end);
  // Holds only a pointer to the buffer, so it is declared after the buffer and destroyed before
  // it.
  std::istream input(&buffer);
  LogCapture quiet(spdlog::level::off);
  // Stays empty when the parse returns normally, which stands for a robot in StreamCase::outcome.
  std::string outcome;
  try {
    URDFParser().parseStream(input);
  } catch (const URDFParseException& error) {
    outcome = error.what();
  } catch (const std::bad_alloc&) {
    // Running out of memory must come through as itself and not wrapped as a parse error, unlike
    // the runtime_error cases, whose text is put after "Could not read stream: ".
    outcome = "std::bad_alloc";
  }
  EXPECT_EQ(outcome, GetParam().outcome);
}

// Its first 20 characters, used by the cut-off cases, are the whole opening robot tag (16) plus
// "<lin", so that text ends inside a start tag.
const std::string kOneLink = "<robot name=\"r\">" + link("a") + "</robot>";

// A read that fails partway must not look like a document that ends there,
// not even when the part read is a whole document.
INSTANTIATE_TEST_SUITE_P(
    Failures, StreamRead,
    ::testing::Values(
        StreamCase{"WholeDocument", kOneLink, [] {}, ""},
        StreamCase{"EndsEarly", kOneLink.substr(0, 20), [] {},
                   "URDF parse error at line 1: XML parse error: Error parsing start element tag"},
        StreamCase{"DeviceFailsAfterWholeDocument", kOneLink,
                   [] { throw std::runtime_error("device gone"); },
                   kPrefix + "Could not read stream: device gone"},
        StreamCase{"DeviceFailsInsideComment", "<robot name=\"r\"><!-- a comm",
                   [] { throw std::runtime_error("read error"); },
                   kPrefix + "Could not read stream: read error"},
        StreamCase{"OutOfMemory", kOneLink.substr(0, 20), [] { throw std::bad_alloc(); },
                   "std::bad_alloc"},
        StreamCase{"OutOfMemoryAfterWholeDocument", kOneLink, [] { throw std::bad_alloc(); },
                   "std::bad_alloc"}),
    [](const auto& info) { return info.param.name; });

TEST(URDFParserStream, FailedStreamIsNotRead) {
  std::istringstream input(kOneLink);
  // The buffer still holds a whole valid document, so only the stream state can cause the refusal.
  input.setstate(std::ios::failbit);
  LogCapture quiet(spdlog::level::off);
  try {
    URDFParser().parseStream(input);
    FAIL() << "no exception";
  } catch (const URDFParseException& error) {
    // No reason follows, as no exception text exists here; compare "Could not read stream: device
    // gone".
    EXPECT_EQ(error.what(), kPrefix + "Could not read stream");
  }
}

TEST(URDFParserStream, ReadsFromTheCurrentPosition) {
  std::istringstream input("header line\n" + kOneLink);
  std::string header;
  // Consumes the header and its line feed, leaving the position at "<robot". The parser must go on
  // from there and not rewind the caller's stream.
  std::getline(input, header);
  EXPECT_EQ(URDFParser().parseStream(input)->getLinks().size(), 1u);
}

TEST(URDFParserBaseDirectory, EachFileResolvesMeshesAgainstItsOwnDirectory) {
  // Both directories get the same file name and content, so only the directory can tell the two
  // results apart.
  TempDir first, second;
  const std::string first_file = first.write("robot.urdf", kMeshRobot);
  const std::string second_file = second.write("robot.urdf", kMeshRobot);
  URDFParser parser;
  EXPECT_EQ(parser.getBaseDirectory(), "");
  EXPECT_EQ(meshOf(parser.parseFile(first_file)), first.path() + "/meshes/a.stl");
  // The directory taken from a file is visible to the caller, but it is provisional: the next
  // parseFile replaces it.
  EXPECT_EQ(parser.getBaseDirectory(), first.path());
  EXPECT_EQ(meshOf(parser.parseFile(second_file)), second.path() + "/meshes/a.stl");
  EXPECT_EQ(parser.getBaseDirectory(), second.path());
  // A string parsed afterwards uses the directory of the last file.
  EXPECT_EQ(meshOf(parser.parseString(kMeshRobot)), second.path() + "/meshes/a.stl");
}

TEST(URDFParserBaseDirectory, DirectorySetByCallerStaysForEveryParse) {
  TempDir first, second;
  URDFParser parser;
  // Nothing is created under this directory; it only has to appear in the resolved names.
  parser.setBaseDirectory("/opt/models");
  EXPECT_EQ(meshOf(parser.parseFile(first.write("r.urdf", kMeshRobot))),
            "/opt/models/meshes/a.stl");
  EXPECT_EQ(meshOf(parser.parseFile(second.write("r.urdf", kMeshRobot))),
            "/opt/models/meshes/a.stl");
  // Two files from other directories have not replaced it. The parser therefore has to remember
  // whether its directory came from the caller or from a file, since the string alone does not
  // tell.
  EXPECT_EQ(parser.getBaseDirectory(), "/opt/models");
  EXPECT_EQ(meshOf(parser.parseString(kMeshRobot)), "/opt/models/meshes/a.stl");

  // Clearing it goes back to the directory of each file.
  parser.setBaseDirectory("");
  EXPECT_EQ(meshOf(parser.parseFile(second.write("r.urdf", kMeshRobot))),
            second.path() + "/meshes/a.stl");
  EXPECT_EQ(parser.getBaseDirectory(), second.path());
}

TEST(URDFParserBaseDirectory, StringOnFreshParserLeavesNamesAsWritten) {
  URDFParser parser;
  // Without a base directory there is nothing to join, so the relative name comes through
  // unchanged.
  EXPECT_EQ(meshOf(parser.parseString(kMeshRobot)), "meshes/a.stl");
  EXPECT_EQ(parser.getBaseDirectory(), "");
}

// Restores the working directory changed by a test.
class WorkingDirectoryGuard {
 public:
  // Records the directory at construction, so the guard has to exist before the test changes it.
  WorkingDirectoryGuard() : saved_(fs::current_path()) {}
  ~WorkingDirectoryGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Mesh names read from a file never depend on the working directory at the
// time they are used: a file named relative to it gives absolute names.
TEST(URDFParserBaseDirectory, BareFileNameGivesTheFilesAbsoluteDirectory) {
  TempDir dir;
  dir.write("bare.urdf", kMeshRobot);
  // Declared after `dir`, so it is destroyed first: the process leaves the scratch directory
  // before that directory is removed.
  WorkingDirectoryGuard guard;
  fs::current_path(dir.path());
  // Read back from the system and not taken from dir.path(), because the temporary path may lead
  // through a symbolic link, and the working directory is then reported in its resolved form.
  const std::string folder = fs::current_path().string();
  URDFParser parser;
  // An empty directory on a fresh parser must act like none set, so the file's own directory is
  // used.
  parser.setBaseDirectory("");
  const auto robot = parser.parseFile("bare.urdf");
  EXPECT_EQ(meshOf(robot), folder + "/meshes/a.stl");
  EXPECT_EQ(parser.getBaseDirectory(), folder);
  // The path of the robot file is made absolute as well, not just its directory.
  EXPECT_EQ(robot->getResourceOptions().urdf_path, folder + "/bare.urdf");
}

}  // namespace
}  // namespace yarvel
