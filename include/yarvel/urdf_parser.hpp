#pragma once

#include <istream>
#include <memory>
#include <stdexcept>
#include <string>

#include "yarvel/export.hpp"
#include "yarvel/robot.hpp"

namespace yarvel {

/// Every problem met while reading URDF. what() is
/// "URDF parse error at line <line>: <message>" when line >= 0, and
/// "URDF parse error: <message>" otherwise.
class YARVEL_API URDFParseException : public std::runtime_error {
 public:
  URDFParseException(const std::string& message, int line);
  /// 1-based line of an XML syntax error, or -1 when there is none.
  int getLine() const { return line_; }

 private:
  int line_;
};

/// Reads URDF (from a file or a string) into a validated Robot.
///
/// Numbers are read in the C locale whatever the process locale. A number
/// attribute must be one decimal number ("nan" and "inf" included) and a vector
/// attribute exactly its count of them; anything else throws "Invalid number in
/// attribute '<name>' of <<element>>: '<text>'". An absent or empty attribute
/// keeps its default; a joint without an axis gets (1, 0, 0). A moving joint
/// with a zero or non-finite axis, a NaN position limit, a lower limit above
/// the upper one, or limits that hold no finite position (inf..inf, -inf..-inf)
/// is refused.
///
/// Text that looks like unexpanded xacro (it holds "${" or the xacro namespace
/// URI) gets " (this looks like a xacro file: expand it with xacro first)"
/// after the message of whatever error it meets.
///
/// Relative mesh file names are resolved against a base directory: the one set
/// with setBaseDirectory() when it is non-empty, otherwise the absolute
/// directory of the file being parsed by parseFile(). parseString() resolves
/// against the caller's base directory, or the directory of the last
/// parseFile(). A relative file:// name (file://meshes/a.stl) is resolved the
/// same way; other names with a scheme (package://, file:///) are stored as
/// written: see resolveResourcePath (yarvel/resource_path.hpp). A robot read by
/// parseFile() remembers the file's absolute path (Robot::getResourceOptions).
class YARVEL_API URDFParser {
 public:
  URDFParser() = default;

  /// Reads the regular file at `path`; throws URDFParseException on any problem,
  /// including a path with a NUL character, a directory, a FIFO, a device, or
  /// a read that fails partway ("Could not read file: <path>: <reason>").
  std::shared_ptr<Robot> parseFile(const std::string& path);
  /// Reads URDF text from the rest of `input`; throws URDFParseException on any
  /// problem, including a stream that is already failed or whose buffer fails
  /// while it is read ("Could not read stream: <reason>"). Running out of
  /// memory while reading throws std::bad_alloc.
  std::shared_ptr<Robot> parseStream(std::istream& input);
  /// Reads URDF text; throws URDFParseException on any problem.
  std::shared_ptr<Robot> parseString(const std::string& urdf);
  /// Common worker; `source` names the input for diagnostics only.
  std::shared_ptr<Robot> parseDocument(const std::string& content, const std::string& source);

  const std::string& getBaseDirectory() const { return base_directory_; }
  /// A non-empty directory set here is used for every later parse; an empty
  /// one goes back to using each parsed file's own directory.
  void setBaseDirectory(const std::string& directory);

 private:
  std::string base_directory_;
  bool base_directory_from_caller_ = false;
};

}  // namespace yarvel
