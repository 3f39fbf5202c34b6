#pragma once

#include <optional>
#include <string>

// file:// URIs, read the same way by the URDF reader and the resource resolver.
namespace yarvel::urdf {

/// For a `file://` URI whose part before the first '/' is no host of this
/// machine (neither empty nor localhost), such as "file://meshes/a.stl" or
/// "file://./a.stl": the relative path it is written as ("meshes/a.stl",
/// percent escapes decoded), which belongs to the folder of the file that names
/// it. Nothing for any other text, including "file:///PATH".
std::optional<std::string> relativeFileUriPath(const std::string& uri);

/// `text` with its %XX escapes decoded; a '%' without two hex digits stays.
std::string percentDecoded(const std::string& text);

}  // namespace yarvel::urdf
