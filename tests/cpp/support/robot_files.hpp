#pragma once

#include <string>

namespace yarvel::testing {

/// Absolute path of the robots/ directory of the source tree.
std::string robotsDir();

/// Absolute path of an example robot shipped in robots/, e.g. robotFile("arm7").
std::string robotFile(const std::string& name);

/// The whole text of a file; throws std::runtime_error when it cannot be read.
std::string readTextFile(const std::string& path);

/// The URDF text of an example robot shipped in robots/.
std::string robotText(const std::string& name);

}  // namespace yarvel::testing
