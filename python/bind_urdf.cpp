// Binding of the URDF reader. Its errors (URDFParseException, a
// std::runtime_error) reach Python as RuntimeError through the default
// exception translation.

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <string>

#include "bindings.hpp"
#include "yarvel/urdf_parser.hpp"

using yarvel::URDFParser;

void bind_urdf(nb::module_& m) {
  nb::class_<URDFParser>(
      m, "URDFParser",
      "Reads a URDF robot description into a validated Robot.\n\n"
      "Every problem raises RuntimeError \"URDF parse error: ...\" (\"URDF parse "
      "error at\nline N: ...\" for XML syntax errors). Mesh files are never opened.")
      .def(nb::init<>(), "A parser without a base directory.")
      .def("parse_file", &URDFParser::parseFile,
           "Parse the URDF file at the given path; relative mesh names are resolved against the\n"
           "file's directory, or against base_directory when that is set.")
      .def("parse_string", &URDFParser::parseString,
           "Parse URDF text; relative mesh names are resolved against base_directory.")
      .def_prop_rw(
          "base_directory", [](const URDFParser& parser) { return parser.getBaseDirectory(); },
          &URDFParser::setBaseDirectory,
          "Directory that relative mesh names are resolved against (\"\" = unset).");
}
