#pragma once

#include <string>
#include <vector>

#include "yarvel/export.hpp"

namespace yarvel {

/// Where resolveResourcePath looks for the package of a `package://` URI.
struct ResourceOptions {
  /// Searched first. An entry "NAME=PATH" is the folder of package NAME; any
  /// other entry is a folder that holds packages. Every NAME=PATH entry is
  /// tried before the first folder of packages.
  std::vector<std::string> package_dirs;
  /// The URDF (or xacro) file that names the resource, "" for none: the
  /// folders above it are searched last.
  std::string urdf_path;
  /// Whether the folders of the ROS_PACKAGE_PATH environment variable are
  /// searched, after package_dirs and before the folders above the URDF.
  bool use_ros_package_path = true;
  /// For those who load the files (the collision checker): whether a mesh
  /// that cannot be found or read (missing, empty, corrupt) is an error, rather
  /// than a warning that leaves its link out of collision checks.
  bool strict_meshes = false;
};

/// The file a mesh or include reference names, as a path.
///
/// `package://NAME/REST` is REST inside the folder of package NAME, the first
/// one found in this order:
///  1. an entry NAME=PATH of options.package_dirs (PATH is the package);
///  2. the folders of packages in options.package_dirs, in order;
///  3. the folders of ROS_PACKAGE_PATH (colon-separated), in order;
///  4. the folder of options.urdf_path and each folder above it, nearest first:
///     a folder named NAME is the package itself.
/// In a folder of packages (2 and 3) the package is the sub-folder NAME, or
/// failing that a sub-folder NAME holding a package.xml one level further down
/// (a workspace's src/REPOSITORY/NAME); a folder that is itself named NAME and
/// holds a package.xml is the package too. The first package found is used
/// whether or not REST exists in it, as ROS does. `package://NAME` alone is
/// the package folder. The result is absolute and lexically normal.
///
/// `file:///PATH` (or file://localhost/PATH) is /PATH. A relative
/// `file://PATH` (file://meshes/a.stl) is PATH in the folder of
/// options.urdf_path, as the URDF reader reads it; without a URDF path it is an
/// error. Anything without a scheme, relative or absolute, is returned
/// unchanged: the URDF reader has already joined relative mesh names with the
/// file's folder.
///
/// Throws std::runtime_error naming the URI (and, for a package that cannot be
/// found, every folder searched) for an unknown package, a REST that leaves
/// its package through "..", an empty package name, an empty URI, or a scheme
/// other than package and file.
YARVEL_API std::string resolveResourcePath(const std::string& uri,
                                           const ResourceOptions& options = {});

}  // namespace yarvel
