#include "yarvel/resource_path.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "urdf/file_uri.hpp"

namespace yarvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackageScheme = "package://";
constexpr const char* kFileScheme = "file://";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Every filesystem query here answers false for a path it cannot look at
// (no permission, a name too long): such a folder is simply not the package.
bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The last name of `folder`, also when it is written with a trailing slash.
std::string folderName(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  return normal.filename().string();
}

// A scheme is letters, digits, '+', '-' and '.', starting with a letter, before
// "://". Anything else (a Windows drive letter, a path with "://" further in)
// is a plain path.
std::optional<std::string> schemeOf(const std::string& uri) {
  const std::size_t end = uri.find("://");
  if (end == std::string::npos || end == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return std::nullopt;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return uri.substr(0, end);
}

// `folder` as it is shown in messages and joined with a package's contents.
fs::path absoluteNormal(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  if (error) absolute = folder;
  absolute = absolute.lexically_normal();
  // "/a/b/" and "/a/b/." are the folder /a/b.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

// The package `name` in a folder that holds packages: its sub-folder `name`,
// the folder itself when it is that package, or a sub-folder one level down
// that carries a package.xml (a workspace's src/REPOSITORY/NAME).
std::optional<fs::path> packageInFolder(const fs::path& folder, const std::string& name) {
  if (isDirectory(folder / name)) return folder / name;
  if (folderName(folder) == name && isFile(folder / "package.xml")) return folder;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::vector<fs::path> nested;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path candidate = entries->path() / name;
    if (isFile(candidate / "package.xml")) nested.push_back(candidate);
  }
  if (nested.empty()) return std::nullopt;
  // Directory order is the filesystem's: the first by name, on every machine.
  return *std::min_element(nested.begin(), nested.end());
}

// The package's folder, after the search order documented in the header;
// `searched` collects every folder looked at, for the message when none is.
std::optional<fs::path> findPackage(const std::string& name, const ResourceOptions& options,
                                    std::vector<std::string>& searched) {
  std::vector<std::string> folders;
  for (const std::string& entry : options.package_dirs) {
    const std::size_t equals = entry.find('=');
    // A '/' before the '=' makes the entry a folder whose path holds an '='.
    if (equals == std::string::npos || equals == 0 || entry.find('/') < equals) {
      folders.push_back(entry);
      continue;
    }
    searched.push_back(entry);
    if (entry.compare(0, equals, name) == 0 && equals == name.size()) {
      const fs::path package = entry.substr(equals + 1);
      if (isDirectory(package)) return package;
    }
  }
  if (options.use_ros_package_path) {
    // getenv races only with a setenv at the same time, which the library never calls.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (const char* variable = std::getenv("ROS_PACKAGE_PATH")) {
      const std::string text = variable;
      std::size_t start = 0;
      while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) folders.push_back(text.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  for (const std::string& folder : folders) {
    searched.push_back(folder);
    if (auto package = packageInFolder(folder, name)) return package;
  }
  if (!options.urdf_path.empty()) {
    fs::path folder = absoluteNormal(fs::path(options.urdf_path).parent_path());
    while (true) {
      searched.push_back(folder.string());
      if (folderName(folder) == name) return folder;
      if (isDirectory(folder / name)) return folder / name;
      const fs::path parent = folder.parent_path();
      if (parent == folder || parent.empty()) break;
      folder = parent;
    }
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string resolvePackage(const std::string& uri, const ResourceOptions& options) {
  const std::string rest = uri.substr(std::string(kPackageScheme).size());
  const std::size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  if (name.empty() || name == "." || name == "..") {
    throw std::runtime_error("Cannot resolve '" + uri + "': no package name after package://");
  }
  // Extra slashes before the path would make it absolute, and so leave the package.
  std::string inside = slash == std::string::npos ? "" : rest.substr(slash + 1);
  inside.erase(0, inside.find_first_not_of('/'));
  const fs::path relative = fs::path(inside).lexically_normal();
  if (!relative.empty() && *relative.begin() == "..") {
    throw std::runtime_error("Cannot resolve '" + uri + "': the path leaves package '" + name +
                             "' through '..'");
  }

  std::vector<std::string> searched;
  const std::optional<fs::path> package = findPackage(name, options, searched);
  if (!package) {
    throw std::runtime_error(
        "Cannot resolve '" + uri + "': no package '" + name + "' found; searched " +
        (searched.empty() ? std::string("no folder (give package folders, set ROS_PACKAGE_PATH "
                                        "or the URDF file's path)")
                          : join(searched)));
  }
  return absoluteNormal(*package / relative).string();
}

}  // namespace

std::string resolveResourcePath(const std::string& uri, const ResourceOptions& options) {
  if (uri.empty()) throw std::runtime_error("Cannot resolve an empty resource name");
  const std::optional<std::string> scheme = schemeOf(uri);
  if (!scheme) return uri;
  if (startsWith(uri, kPackageScheme)) return resolvePackage(uri, options);
  if (startsWith(uri, kFileScheme)) {
    if (const std::optional<std::string> relative = urdf::relativeFileUriPath(uri)) {
      // Relative to the file that names it, as a plain relative name is; without
      // that file there is no folder it could belong to (the working directory is
      // no robot's).
      if (options.urdf_path.empty()) {
        throw std::runtime_error("Cannot resolve '" + uri +
                                 "': a relative file:// path needs the URDF file's path "
                                 "(file:///PATH names an absolute one)");
      }
      return absoluteNormal(fs::path(options.urdf_path).parent_path() / *relative).string();
    }
    std::string path = uri.substr(std::string(kFileScheme).size());
    path.erase(0, path.find('/'));  // an empty host or localhost: this machine
    if (path.empty()) throw std::runtime_error("Cannot resolve '" + uri + "': no path");
    return urdf::percentDecoded(path);
  }
  throw std::runtime_error("Cannot resolve '" + uri + "': unsupported scheme '" + *scheme +
                           "' (package:// and file:// are understood)");
}

namespace urdf {

namespace {

// Host names compare without regard to case.
bool isLocalhost(const std::string& host) {
  const std::string localhost = "localhost";
  return std::equal(
      host.begin(), host.end(), localhost.begin(), localhost.end(),
      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

std::string percentDecoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// file://HOST/PATH: this machine's files have an empty host or localhost (the same
// file as file:///PATH). Real files of other hosts are not reachable from here;
// what is written in that place in robot files is a relative path
// (file://meshes/a.stl), and it is read as one.
std::optional<std::string> relativeFileUriPath(const std::string& uri) {
  const std::string scheme = kFileScheme;
  if (uri.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  const std::string path = uri.substr(scheme.size());
  const std::string host = path.substr(0, path.find('/'));
  if (host.empty() || isLocalhost(host)) return std::nullopt;
  return percentDecoded(path);
}

}  // namespace urdf
}  // namespace yarvel
