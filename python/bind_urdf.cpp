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
  nb::class_<URDFParser>(m, "URDFParser")
      .def(nb::init<>())
      .def("parse_file", &URDFParser::parseFile)
      .def("parse_string", &URDFParser::parseString)
      .def_prop_rw(
          "base_directory", [](const URDFParser& parser) { return parser.getBaseDirectory(); },
          &URDFParser::setBaseDirectory);
}
