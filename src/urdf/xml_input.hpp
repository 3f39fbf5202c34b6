#pragma once

#include <cstddef>
#include <istream>
#include <pugixml.hpp>
#include <string>

// Reading robot-description text from files and streams into a pugixml
// document, shared by the URDF and MJCF readers. Every failure throws
// URDFParseException (the MJCF reader re-labels it as its own).
namespace yarvel::urdf {

/// 1-based line of a byte offset into `content`: one more than the line feeds
/// before it; the offset is clamped to the content, so it never reads past it.
int lineOfOffset(const std::string& content, std::ptrdiff_t offset);

/// Everything left in `input`; "Could not read <what>[: <reason>]" when the
/// stream is already failed or its buffer fails partway. std::bad_alloc passes.
std::string readWholeStream(std::istream& input, const std::string& what);

/// The whole regular file at `path`: "File path contains a NUL character",
/// "Could not open file: <path>" (a directory, a FIFO, a device or a missing
/// file), or a failed read as readWholeStream.
std::string readFileText(const std::string& path);

/// Parses `content` into `document`: "XML parse error: <reason>" with the
/// 1-based line of the fault, a NUL byte anywhere included.
void loadDocument(pugi::xml_document& document, const std::string& content);

}  // namespace yarvel::urdf
