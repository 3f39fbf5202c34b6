// Bindings of the URDF reader, of the resource-path resolver and of
// Robot.from_xacro_file. Their errors (URDFParseException and the resolver's,
// std::runtime_error both) reach Python as RuntimeError through the default
// exception translation.

#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "yarvel/resource_path.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/urdf_parser.hpp"

using yarvel::URDFParser;

namespace {

using Paths = std::optional<std::vector<std::filesystem::path>>;

std::string resolveResource(const std::filesystem::path& uri, const Paths& package_dirs,
                            const std::optional<std::filesystem::path>& urdf_path) {
  yarvel::ResourceOptions options;
  if (package_dirs) {
    // The caller's order is kept, and an entry of the form "arm=/opt/arm" passes through as plain
    // text, not split here.
    for (const auto& entry : *package_dirs) options.package_dirs.push_back(entry.string());
  }
  if (urdf_path) options.urdf_path = urdf_path->string();
  return yarvel::resolveResourcePath(uri.string(), options);
}

// Expansion is done by the xacro package in Python (yarvel/_xacro.py); the
// method lives on Robot, beside from_urdf_file, with typed arguments so that
// the stubs describe it.
std::shared_ptr<yarvel::Robot> robotFromXacroFile(
    const std::filesystem::path& path,
    const std::optional<std::map<std::string, std::string>>& mappings, const Paths& package_dirs) {
  // The import happens on each call, not when the extension loads, so the module loads even where
  // this import would fail. After the first success Python serves it from sys.modules. An empty
  // optional is passed as None, and a Python exception raised in here travels on with its own
  // type, which is how an ImportError reaches the caller as such.
  nb::object robot = nb::module_::import_("yarvel._xacro")
                         .attr("robot_from_xacro_file")(path, mappings, package_dirs);
  // The cast throws if the Python function returned an object of an unrelated type. The shared_ptr
  // it gives keeps the Python-owned Robot alive.
  return nb::cast<std::shared_ptr<yarvel::Robot>>(robot);
}

}  // namespace

// Must run after Robot has been registered (bind_model does that), because the last definition
// below looks up Robot's Python type to attach a function to it.
void bind_urdf(nb::module_& m) {
  nb::class_<URDFParser>(
      m, "URDFParser",
      "Reads a URDF robot description into a validated Robot.\n\n"
      "Every problem raises RuntimeError \"URDF parse error: ...\" (\"URDF parse "
      "error at\nline N: ...\" for XML syntax errors). Mesh files are never opened.")
      .def(nb::init<>(), "A parser without a base directory.")
      .def(
          "parse_file",
          [](URDFParser& parser, const std::filesystem::path& path) {
            // The path argument accepts a str or any os.PathLike object; the parser itself takes a
            // string, hence the conversion.
            return parser.parseFile(path.string());
          },
          "Parse the URDF file at the given path; relative mesh names are resolved against the\n"
          "file's directory, or against base_directory when that is set.")
      .def("parse_string", &URDFParser::parseString,
           "Parse URDF text; relative mesh names are resolved against base_directory.")
      .def_prop_rw(
          "base_directory", [](const URDFParser& parser) { return parser.getBaseDirectory(); },
          &URDFParser::setBaseDirectory,
          "Directory that relative mesh names are resolved against (\"\" = unset).");

  // The None defaults arrive as empty optionals, so urdf_path can be given by keyword without
  // package_dirs.
  m.def("resolve_resource", &resolveResource, nb::arg("uri"), nb::arg("package_dirs") = nb::none(),
        nb::arg("urdf_path") = nb::none(),
        "The file a mesh or include reference names, as a path string.\n\n"
        "``package://NAME/REST`` is REST inside package NAME, found in this order: an entry\n"
        "``NAME=PATH`` of package_dirs; the other entries of package_dirs (folders that hold\n"
        "packages); the folders of the ROS_PACKAGE_PATH environment variable; the folder of\n"
        "urdf_path and each folder above it. The result is absolute. ``file:///PATH`` is\n"
        "/PATH; a plain path is returned unchanged (the URDF reader has already joined a\n"
        "relative mesh name with the file's folder).\n\n"
        "Raises RuntimeError naming the URI and the folders searched when the package is\n"
        "not found, and for a path that leaves its package through \"..\" or another scheme.");

  // Robot's class_ object is not at hand here, so the function is attached through the registered
  // type. Without nb::is_method it becomes a static method: Python calls
  // Robot.from_xacro_file(path) with no instance, and the first argument is the path.
  nb::cpp_function_def(
      &robotFromXacroFile, nb::scope(nb::type<yarvel::Robot>()), nb::name("from_xacro_file"),
      nb::arg("path"), nb::arg("mappings") = nb::none(), nb::arg("package_dirs") = nb::none(),
      "Expand a xacro file with the xacro package, then parse the URDF it gives\n\n"
      "mappings sets xacro arguments by name (as ``name:=value`` on xacro's command line).\n"
      "``$(find PKG)`` and ``package://PKG/...`` includes are resolved as resolve_resource\n"
      "does, with package_dirs and the folders above the file. Relative mesh names are\n"
      "resolved against the file's folder. A file that defines only macros (the result\n"
      "has no joint and at most one link) gives a UserWarning.\n\n"
      "Raises ImportError saying how to install xacro (pip install 'yarvel[xacro]') when it\n"
      "is missing, and RuntimeError for a xacro error or an invalid description.");
}
