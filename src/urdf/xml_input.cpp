#include "urdf/xml_input.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "yarvel/urdf_parser.hpp"

namespace yarvel::urdf {
namespace {

// Only regular files are read: a directory, a FIFO or a device could not be
// read as a document, and some of them would block or never end.
bool isReadableFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

int lineOfOffset(const std::string& content, std::ptrdiff_t offset) {
  const std::ptrdiff_t end =
      std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(content.size()));
  return 1 + static_cast<int>(std::count(content.begin(), content.begin() + end, '\n'));
}

// Everything left in `input`. Its buffer is read directly: copying through the
// stream's own operations would catch what the buffer throws, and a read that
// failed halfway would then look like a document cut short. An allocation
// failure stays what it is; any other failure is reported as unreadable input.
std::string readWholeStream(std::istream& input, const std::string& what) {
  std::streambuf* buffer = input.rdbuf();
  if (!input || buffer == nullptr) throw URDFParseException("Could not read " + what, -1);
  std::string content;
  try {
    char chunk[16384];
    std::streamsize count;
    while ((count = buffer->sgetn(chunk, sizeof chunk)) > 0) {
      content.append(chunk, static_cast<std::size_t>(count));
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw URDFParseException("Could not read " + what + ": " + error.what(), -1);
  }
  return content;
}

// The XML is read as a NUL-terminated string, so pugixml never sees anything
// after a NUL byte. XML does not allow that character at all, so when the text
// before it happens to be a complete document the input is still refused
// rather than silently cut short.
void loadDocument(pugi::xml_document& document, const std::string& content) {
  const pugi::xml_parse_result result = document.load_string(content.c_str());
  if (!result) {
    throw URDFParseException(std::string("XML parse error: ") + result.description(),
                             lineOfOffset(content, result.offset));
  }
  const std::size_t nul = content.find('\0');
  if (nul != std::string::npos) {
    throw URDFParseException("XML parse error: NUL character in document",
                             lineOfOffset(content, static_cast<std::ptrdiff_t>(nul)));
  }
}

std::string readFileText(const std::string& path) {
  // The operating system would read the path only up to the NUL, which is a
  // different file from the one the caller named.
  if (path.find('\0') != std::string::npos) {
    throw URDFParseException("File path contains a NUL character", -1);
  }
  std::ifstream file;
  if (isReadableFile(path)) file.open(path);
  if (!file.is_open()) throw URDFParseException("Could not open file: " + path, -1);
  return readWholeStream(file, "file: " + path);
}

}  // namespace yarvel::urdf
