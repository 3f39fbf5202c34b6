#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "yarvel/export.hpp"
#include "yarvel/robot.hpp"

namespace yarvel {

/// Every problem met while reading MJCF. what() is
/// "MJCF parse error at line <line>: <message>" when line >= 0, and
/// "MJCF parse error: <message>" otherwise.
class YARVEL_API MJCFParseException : public std::runtime_error {
 public:
  MJCFParseException(const std::string& message, int line);
  /// 1-based line of an XML syntax error, or -1 when there is none.
  int getLine() const { return line_; }

 private:
  int line_;
};

/// Reads an MJCF model (the `mujoco` root element) into a validated Robot.
///
/// The world body is the root link "world". Each body is a link; a body
/// without joints is joined to its parent by a fixed joint "<body>_fixed"; a
/// body with several joints becomes a chain whose inner links are named
/// "<body>_<joint>", and a body whose last joint has a non-zero `pos` gets one
/// more fixed joint "<body>_anchor" from the joint to the body frame. `hinge`
/// is revolute when limited (continuous otherwise), `slide` prismatic, `free`
/// (and `freejoint`) floating; `ball` is refused. Every site is a link of its
/// own name on a fixed joint "<site>_fixed". Every geom is a visual; those that
/// can collide (non-zero `contype` or `conaffinity`) are collisions too.
/// Numbers follow the URDF reader's rules (see URDFParser). Relative `include`
/// and mesh files are resolved against the including file's directory (and
/// `meshdir`); parseString() uses the base directory. See docs/robot-files.md.
class YARVEL_API MJCFParser {
 public:
  MJCFParser() = default;

  /// Reads the regular file at `path`; throws MJCFParseException on any problem.
  std::shared_ptr<Robot> parseFile(const std::string& path);
  /// Reads MJCF text; throws MJCFParseException on any problem.
  std::shared_ptr<Robot> parseString(const std::string& mjcf);

  const std::string& getBaseDirectory() const { return base_directory_; }
  /// Directory that parseString() resolves relative include and mesh files against.
  void setBaseDirectory(const std::string& directory) { base_directory_ = directory; }

 private:
  std::shared_ptr<Robot> parseDocument(const std::string& content, const std::string& directory);

  std::string base_directory_;
};

}  // namespace yarvel
