// resolveResourcePath: where a package:// URI is looked for (in which order),
// the paths it leaves alone, and the URIs it refuses.
#include "yarvel/resource_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace yarvel {
namespace {

namespace fs = std::filesystem;

// ROS_PACKAGE_PATH set (or unset) for one test, and restored after it.
class RosPackagePath {
 public:
  // The old value is copied into a std::string before anything is set, because setenv or unsetenv
  // may invalidate the pointer that getenv returned. An empty optional removes the variable, which
  // differs from setting it to an empty string.
  explicit RosPackagePath(const std::optional<std::string>& value) {
    if (const char* old = getenv("ROS_PACKAGE_PATH")) saved_ = old;
    if (value) {
      setenv("ROS_PACKAGE_PATH", value->c_str(), 1);
    } else {
      unsetenv("ROS_PACKAGE_PATH");
    }
  }
  ~RosPackagePath() {
    // An empty saved_ means the variable did not exist beforehand, so it is removed again instead
    // of being left behind as an empty string.
    if (saved_) {
      setenv("ROS_PACKAGE_PATH", saved_->c_str(), 1);
    } else {
      unsetenv("ROS_PACKAGE_PATH");
    }
  }
  // A copy would hold the same saved value and restore it in its own destructor, possibly while
  // the first object's test still depends on the changed environment.
  RosPackagePath(const RosPackagePath&) = delete;
  RosPackagePath& operator=(const RosPackagePath&) = delete;

 private:
  std::optional<std::string> saved_;
};

// One tree with a package "mypkg" in every place the search looks:
//   explicit/mypkg        named by an explicit mypkg=PATH entry
//   pkgs/mypkg            in a folder of packages
//   ros/mypkg             in a ROS_PACKAGE_PATH folder
//   ws/src/repo/mypkg     one level down, with its package.xml
//   robot/mypkg           beside the folder of robot/urdf/arm.urdf
//   py/mypkg              above py/mypkg/urdf/arm.urdf, holding a module
//                         folder of its own name (as ROS 2 Python packages do)
// Each has a meshes/ folder; nothing is read from it.
class PackageTree : public ::testing::Test {
 protected:
  // Runs once per test suite, not once per test. PackageSearch and Refused inherit it, so each
  // suite builds a tree of its own, and the tests within a suite share that tree and must leave it
  // unchanged.
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in place to get a unique name, so the pattern has to
    // be a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "yarvel-packages-XXXXXX").string();
    root_ = fs::path(mkdtemp(pattern.data()));
    for (const char* package :
         {"explicit/mypkg", "pkgs/mypkg", "ros/mypkg", "ws/src/repo/mypkg", "robot/mypkg"}) {
      fs::create_directories(root_ / package / "meshes");
    }
    // The unnamed stream is closed at the end of the statement, so the file is complete on disk
    // before any test looks for it.
    std::ofstream(root_ / "ws/src/repo/mypkg/package.xml") << "<package/>";
    fs::create_directories(root_ / "robot/urdf");
    std::ofstream(root_ / "robot/urdf/arm.urdf") << "<robot/>";
    // The inner folder is the trap for a search that climbs from py/mypkg/urdf: its first parent,
    // py/mypkg, itself contains a folder called mypkg, yet the package is the outer one.
    fs::create_directories(root_ / "py/mypkg/mypkg");
    fs::create_directories(root_ / "py/mypkg/urdf");
    std::ofstream(root_ / "py/mypkg/urdf/arm.urdf") << "<robot/>";
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  static std::string at(const std::string& relative) { return (root_ / relative).string(); }

  // Static because the suite-level setup and teardown are static. The derived fixtures share this
  // one variable: each suite's setup assigns it anew after the previous suite's teardown has
  // removed the old tree.
  static fs::path root_;
};

fs::path PackageTree::root_;

// One search setup and the single folder that must win. Paths are kept relative because the root
// is only known once the suite has started; the test body makes them absolute.
struct SearchCase {
  const char* name;
  std::vector<std::string> package_dirs;  // relative to the tree; "NAME=" entries too
  std::optional<std::string> ros_package_path;
  std::string urdf;  // relative to the tree, "" for none
  bool use_ros_package_path;
  std::string expected;  // the package folder, relative to the tree
};

// The parameter comes through WithParamInterface because PackageTree already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class PackageSearch : public PackageTree, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(PackageSearch, FindsThePackageOfHighestPrecedence) {
  const SearchCase& c = GetParam();
  ResourceOptions options;
  for (const std::string& entry : c.package_dirs) {
    // Only the part after '=' is a path, so only that part gets the root in front:
    // "mypkg=explicit/mypkg" has '=' at index 5, keeps "mypkg=" and becomes
    // "mypkg=ROOT/explicit/mypkg".
    const std::size_t equals = entry.find('=');
    options.package_dirs.push_back(equals == std::string::npos ? at(entry)
                                                               : entry.substr(0, equals + 1) +
                                                                     at(entry.substr(equals + 1)));
  }
  std::optional<std::string> ros;
  // The missing folder in front makes every case with this variable also check that the list is
  // split at ':' and that an entry without the package does not end the search.
  if (c.ros_package_path) ros = "/nonexistent:" + at(*c.ros_package_path);
  // Named so that it lives until the end of the test; an unnamed temporary would restore the
  // variable before the resolver reads it. With an empty optional it also hides any value set in
  // the shell that runs the tests.
  const RosPackagePath environment(ros);
  if (!c.urdf.empty()) options.urdf_path = at(c.urdf);
  options.use_ros_package_path = c.use_ros_package_path;
  // No a.stl exists in the tree, so the expected result also shows that the package folder must be
  // found but the file inside it need not be there.
  EXPECT_EQ(resolveResourcePath("package://mypkg/meshes/a.stl", options),
            at(c.expected + "/meshes/a.stl"));
}

// The first four cases take away the winning source one at a time while the lower ones stay
// available, which pins the whole order. The lambda uses the case name as the test name, so names
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Order, PackageSearch,
    ::testing::Values(
        // Listed after the folder of packages, the explicit entry still comes first.
        SearchCase{"ExplicitBeatsFolderOfPackages",
                   {"pkgs", "mypkg=explicit/mypkg"},
                   "ros",
                   "robot/urdf/arm.urdf",
                   true,
                   "explicit/mypkg"},
        SearchCase{"FolderOfPackagesBeatsRosPackagePath",
                   {"pkgs"},
                   "ros",
                   "robot/urdf/arm.urdf",
                   true,
                   "pkgs/mypkg"},
        SearchCase{"RosPackagePathBeatsFoldersAboveTheUrdf",
                   {},
                   "ros",
                   "robot/urdf/arm.urdf",
                   true,
                   "ros/mypkg"},
        SearchCase{"FolderAboveTheUrdfHoldsThePackage",
                   {},
                   std::nullopt,
                   "robot/urdf/arm.urdf",
                   true,
                   "robot/mypkg"},
        SearchCase{"UrdfInsideThePackage",
                   {},
                   std::nullopt,
                   "pkgs/mypkg/meshes/arm.urdf",
                   true,
                   "pkgs/mypkg"},
        // The folder named like the package, not its module folder of that name.
        SearchCase{"UrdfInsideAPackageWithASameNamedFolder",
                   {},
                   std::nullopt,
                   "py/mypkg/urdf/arm.urdf",
                   true,
                   "py/mypkg"},
        SearchCase{"RosPackagePathIgnoredWhenAskedTo",
                   {},
                   "ros",
                   "robot/urdf/arm.urdf",
                   false,
                   "robot/mypkg"},
        SearchCase{"ExplicitEntryOfAnotherPackageIsSkipped",
                   {"other=explicit/mypkg", "pkgs"},
                   std::nullopt,
                   "",
                   true,
                   "pkgs/mypkg"},
        SearchCase{"ExplicitEntryThatIsNoFolderIsSkipped",
                   {"mypkg=missing", "pkgs"},
                   std::nullopt,
                   "",
                   true,
                   "pkgs/mypkg"},
        SearchCase{
            "PackageXmlOneLevelDown", {"ws/src"}, std::nullopt, "", true, "ws/src/repo/mypkg"},
        SearchCase{"FolderThatIsThePackage",
                   {"ws/src/repo/mypkg"},
                   std::nullopt,
                   "",
                   true,
                   "ws/src/repo/mypkg"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PackageTree, PathInsideThePackageIsNormalised) {
  const RosPackagePath no_environment(std::nullopt);
  ResourceOptions options;
  options.package_dirs = {at("pkgs")};
  const std::string package = at("pkgs/mypkg");
  EXPECT_EQ(resolveResourcePath("package://mypkg", options), package);
  EXPECT_EQ(resolveResourcePath("package://mypkg/", options), package);
  EXPECT_EQ(resolveResourcePath("package://mypkg//meshes/a.stl", options),
            package + "/meshes/a.stl");
  // "meshes/.." cancels out and "." is dropped, leaving meshes/a.stl. A ".." is accepted here
  // because the path never climbs above the package folder.
  EXPECT_EQ(resolveResourcePath("package://mypkg/meshes/../meshes/./a.stl", options),
            package + "/meshes/a.stl");
  // A relative folder of packages still gives an absolute path.
  const fs::path working = fs::current_path();
  // The working directory belongs to the whole process, so it is changed only around the one call
  // that needs it.
  fs::current_path(at(""));
  options.package_dirs = {"pkgs"};
  const std::string relative_result = resolveResourcePath("package://mypkg/a.stl", options);
  // Restored before the comparison, so later tests start from the usual directory and the suite's
  // teardown does not remove the current one.
  fs::current_path(working);
  EXPECT_EQ(relative_result, package + "/a.stl");
}

TEST_F(PackageTree, UnknownPackageNamesTheUriAndEveryFolderSearched) {
  const RosPackagePath environment(at("ros"));
  ResourceOptions options;
  // The entry for another package cannot match nopkg, but the message is still expected to list
  // it, in its NAME=PATH form and in its place in the order.
  options.package_dirs = {"other=" + at("explicit/mypkg"), at("pkgs")};
  options.urdf_path = at("robot/urdf/arm.urdf");
  try {
    resolveResourcePath("package://nopkg/meshes/a.stl", options);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    // rfind with position 0 can only match at the very start, so a result of 0 means "begins
    // with". The prefix stops after ROOT/robot because the folders further up depend on where the
    // temporary directory lies.
    EXPECT_EQ(what.rfind("Cannot resolve 'package://nopkg/meshes/a.stl': no package 'nopkg' "
                         "found; searched other=" +
                             at("explicit/mypkg") + ", " + at("pkgs") + ", " + at("ros") + ", " +
                             at("robot/urdf") + ", " + at("robot") + ", ",
                         0),
              0u)
        << what;
    // The climb from the URDF's folder ends at the file system root, which is therefore the last
    // folder listed.
    EXPECT_EQ(what.substr(what.size() - 3), ", /") << what;
  }
}

// Default options give no package folders and no URDF path, and the variable is unset, so the list
// of searched folders is empty and the message gives advice in its place.
TEST(ResourcePath, NothingToSearchIsSaid) {
  const RosPackagePath no_environment(std::nullopt);
  EXPECT_THROW(
      {
        try {
          resolveResourcePath("package://p/a.stl");
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(),
                       "Cannot resolve 'package://p/a.stl': no package 'p' found; searched no "
                       "folder (give package folders, set ROS_PACKAGE_PATH or the URDF file's "
                       "path)");
          // EXPECT_THROW sees only what leaves the block: the inner handler checks the text, and
          // without this rethrow the outer check would report that nothing was thrown.
          throw;
        }
      },
      std::runtime_error);
}

struct PassCase {
  const char* name;
  std::string uri;
  std::string expected;
};

// Needs no PackageTree: the results are worked out from the text of the URI and the URDF path, and
// the /robots and /data folders need not exist.
class PassThrough : public ::testing::TestWithParam<PassCase> {};

// The URDF reader already joined relative names with the file's folder:
// joining them again would double the folder.
TEST_P(PassThrough, GivesThePath) {
  ResourceOptions options;
  options.urdf_path = "/robots/urdf/arm.urdf";
  EXPECT_EQ(resolveResourcePath(GetParam().uri, options), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PassThrough,
    ::testing::Values(
        PassCase{"Relative", "meshes/a.stl", "meshes/a.stl"},
        PassCase{"Absolute", "/data/meshes/a.stl", "/data/meshes/a.stl"},
        PassCase{"ColonWithoutScheme", "C:/meshes/a.stl", "C:/meshes/a.stl"},
        PassCase{"FileUri", "file:///data/a%20b.stl", "/data/a b.stl"},
        PassCase{"FileUriOnLocalhost", "file://localhost/data/a.stl", "/data/a.stl"},
        PassCase{"FileUriOnLocalhostAnyCase", "file://LocalHost/data/a.stl", "/data/a.stl"},
        PassCase{"StrayPercentKept", "file:///data/100%.stl", "/data/100%.stl"},
        // Relative file:// paths belong to the URDF's folder, as plain ones do.
        PassCase{"RelativeFileUri", "file://meshes/a.stl", "/robots/urdf/meshes/a.stl"},
        PassCase{"RelativeFileUriDot", "file://./a%20b.stl", "/robots/urdf/a b.stl"},
        PassCase{"RelativeFileUriUp", "file://../meshes/a.stl", "/robots/meshes/a.stl"},
        PassCase{"FileUriNamedLikeLocalhost", "file://localhost.x/a.stl",
                 "/robots/urdf/localhost.x/a.stl"}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
  const char* name;
  std::string uri;
  std::string what;
};

class Refused : public PackageTree, public ::testing::WithParamInterface<RefusedCase> {};

// The package exists, so only the URI itself can be at fault.
TEST_P(Refused, ThrowsWithTheUri) {
  ResourceOptions options;
  options.package_dirs = {at("pkgs")};
  try {
    resolveResourcePath(GetParam().uri, options);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // Comparing with a std::string compares the characters, not pointers, so the whole message has
    // to match and any change of wording must be made in the table too.
    EXPECT_EQ(error.what(), GetParam().what);
  }
}

// In "meshes/../../x" the first ".." returns to the package folder and the second steps above it,
// so the depth has to be followed part by part; looking only at the first part would miss this.
INSTANTIATE_TEST_SUITE_P(
    Uris, Refused,
    ::testing::Values(
        RefusedCase{"LeavesThePackage", "package://mypkg/../pkgs/mypkg/a.stl",
                    "Cannot resolve 'package://mypkg/../pkgs/mypkg/a.stl': the path leaves "
                    "package 'mypkg' through '..'"},
        RefusedCase{"LeavesAfterGoingDeeper", "package://mypkg/meshes/../../x",
                    "Cannot resolve 'package://mypkg/meshes/../../x': the path leaves package "
                    "'mypkg' through '..'"},
        RefusedCase{"NoPackageName", "package:///meshes/a.stl",
                    "Cannot resolve 'package:///meshes/a.stl': no package name after package://"},
        RefusedCase{"DotDotAsPackageName", "package://../x",
                    "Cannot resolve 'package://../x': no package name after package://"},
        RefusedCase{"OtherScheme", "https://example.org/a.stl",
                    "Cannot resolve 'https://example.org/a.stl': unsupported scheme 'https' "
                    "(package:// and file:// are understood)"},
        RefusedCase{"FileUriWithoutPath", "file://", "Cannot resolve 'file://': no path"},
        RefusedCase{"FileUriOnLocalhostWithoutPath", "file://localhost",
                    "Cannot resolve 'file://localhost': no path"},
        // Without the URDF's path a relative file:// path has no folder to belong to.
        RefusedCase{"RelativeFileUriWithoutUrdf", "file://meshes/a.stl",
                    "Cannot resolve 'file://meshes/a.stl'"
                    ": a relative file:// path needs the URDF file's path (file:///PATH names an "
                    "absolute one)"},
        RefusedCase{"FileUriOfANameAloneWithoutUrdf", "file://a.stl",
                    "Cannot resolve 'file://a.stl'"
                    ": a relative file:// path needs the URDF file's path (file:///PATH names an "
                    "absolute one)"},
        RefusedCase{"FileUriNamedLikeLocalhostWithoutUrdf", "file://localhost.evil/x",
                    "Cannot resolve 'file://localhost.evil/x'"
                    ": a relative file:// path needs the URDF file's path (file:///PATH names an "
                    "absolute one)"},
        RefusedCase{"Empty", "", "Cannot resolve an empty resource name"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace yarvel
