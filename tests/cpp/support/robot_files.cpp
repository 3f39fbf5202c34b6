/*
 * Builds paths below a robots directory fixed at compile time by the YARVEL_ROBOTS_DIR macro, and
 * reads whole files into strings.
 */
#include "support/robot_files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace yarvel::testing {

std::string robotsDir() { return YARVEL_ROBOTS_DIR; }

std::string robotFile(const std::string& name) { return robotsDir() + "/" + name + ".urdf"; }

std::string readTextFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // An empty file gives an empty string, not an error.
  text << file.rdbuf();
  return text.str();
}

std::string robotText(const std::string& name) { return readTextFile(robotFile(name)); }

}  // namespace yarvel::testing
