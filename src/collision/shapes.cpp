// URDF shapes as coal geometry: primitives as they are, meshes as convex hulls.

#include <coal/BVH/BVH_model.h>
#include <coal/mesh_loader/loader.h>
#include <coal/shape/geometric_shapes.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>

#include "checker_impl.hpp"

namespace yarvel::collision_detail {

namespace {

void requirePositive(double value, const std::string& what, const std::string& owner) {
  if (!(value > 0.0) || !std::isfinite(value)) {
    throw std::invalid_argument(owner + ": " + what + " must be a positive number, not " +
                                std::to_string(value));
  }
}

void requireNonZeroScale(const Eigen::Vector3d& scale, const std::string& owner) {
  for (int i = 0; i < 3; ++i) {
    // A negative factor mirrors the mesh, which the hull follows; zero flattens it.
    if (scale[i] == 0.0 || !std::isfinite(scale[i])) {
      throw std::invalid_argument(owner + ": mesh scale must be a non-zero number, not " +
                                  std::to_string(scale[i]));
    }
  }
}

/// A mesh's shape and its pose in the mesh's frame (identity for a hull).
struct MeshShape {
  std::shared_ptr<const coal::CollisionGeometry> geometry;
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
};

/// The vertices' principal frame: its origin at their centroid, its axes
/// along their spread, smallest first; with the vertices' extent along each.
struct VertexSpread {
  Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
  Eigen::Vector3d low = Eigen::Vector3d::Zero();
  Eigen::Vector3d high = Eigen::Vector3d::Zero();
  Eigen::Vector3d extent() const { return high - low; }
};

VertexSpread spreadOf(const std::vector<coal::Vec3s>& vertices) {
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const auto& v : vertices) centroid += v;
  centroid /= static_cast<double>(vertices.size());
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (const auto& v : vertices) scatter += (v - centroid) * (v - centroid).transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
  Eigen::Matrix3d axes = solver.eigenvectors();  // eigenvalues ascending
  if (axes.determinant() < 0.0) axes.col(0) = -axes.col(0);
  VertexSpread spread;
  spread.frame.linear() = axes;
  spread.frame.translation() = centroid;
  spread.low.setConstant(std::numeric_limits<double>::infinity());
  spread.high.setConstant(-std::numeric_limits<double>::infinity());
  for (const auto& v : vertices) {
    const Eigen::Vector3d local = axes.transpose() * (v - centroid);
    spread.low = spread.low.cwiseMin(local);
    spread.high = spread.high.cwiseMax(local);
  }
  return spread;
}

// qhull crashes, rather than failing, on some inputs it cannot make a solid
// of (NaN, or every vertex in one plane): such meshes never reach it. A flat
// mesh (a plate, a sign) becomes the thin box around its vertices; a line, a
// point or a non-finite vertex is an error, as no solid stands for it.
std::optional<MeshShape> flatMeshBox(const std::vector<coal::Vec3s>& vertices,
                                     const std::string& where) {
  for (const auto& v : vertices) {
    if (!v.allFinite()) throw std::runtime_error(where + " has a non-finite vertex");
  }
  const VertexSpread spread = spreadOf(vertices);
  const Eigen::Vector3d extent = spread.extent();  // ascending, up to rounding
  const double size = extent.maxCoeff();
  const double tolerance = kFlatMeshTolerance * size;
  if (!(size > 0.0)) throw std::runtime_error(where + " has all its vertices at one point");
  if (extent[1] <= tolerance) throw std::runtime_error(where + " has all its vertices on a line");
  if (extent[0] > tolerance) return std::nullopt;
  Eigen::Vector3d sides = extent;
  sides[0] = std::max(extent[0], tolerance);
  MeshShape box;
  auto shape = std::make_shared<coal::Box>(sides);
  shape->computeLocalAABB();
  box.geometry = std::move(shape);
  box.pose = spread.frame;
  box.pose.translation() += spread.frame.linear() * (0.5 * (spread.low + spread.high));
  return box;
}

std::string meshPath(const Geometry& geometry, const std::string& owner,
                     const ResourceOptions& resources) {
  if (geometry.mesh_filename.empty()) throw std::invalid_argument(owner + ": mesh without a file");
  std::string path;
  try {
    path = resolveResourcePath(geometry.mesh_filename, resources);
  } catch (const std::runtime_error& error) {
    throw UnreadableMesh(owner + ": cannot find mesh: " + error.what());
  }
  if (!std::filesystem::is_regular_file(path)) {
    throw UnreadableMesh(owner + ": mesh file '" + path + "' not found (from '" +
                         geometry.mesh_filename + "')");
  }
  // coal builds a bounding-volume tree of every triangle while it reads a
  // mesh: a 250 MB file (5 million triangles) took 5.7 GB and minutes.
  if (std::filesystem::file_size(path) > kMaxMeshFileBytes) {
    throw std::runtime_error(owner + ": mesh '" + path + "' is larger than " +
                             std::to_string(kMaxMeshFileBytes >> 20) +
                             " MB; a collision mesh needs its outer shape only (simplify it)");
  }
  return path;
}

// The cause in a mesh loader's message, on one line. The loader's message spans
// lines: where it was thrown, "message: Could not load resource PATH", the cause,
// and a hint about mesh folders; the path is in our own message already.
std::string loaderReason(const std::exception& error) {
  std::string text = error.what();
  const std::size_t start = text.find("message: ");
  if (start != std::string::npos) text.erase(0, start + std::string("message: ").size());
  std::string reason;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty() || line.rfind("Hint:", 0) == 0 ||
        line.rfind("Could not load resource", 0) == 0) {
      continue;
    }
    reason += (reason.empty() ? "" : "; ") + line;
  }
  return reason.empty() ? "unreadable" : reason;
}

// The hull keeps the mesh's outer shape, which is what a URDF's collision mesh
// is meant to be, and lets GJK give exact distances and penetration depths at
// a few microseconds per pair (a triangle soup has no inside, so it gives
// neither).
MeshShape meshHull(const Geometry& geometry, const std::string& owner,
                   const ResourceOptions& resources) {
  requireNonZeroScale(geometry.mesh_scale, owner);
  const std::string path = meshPath(geometry, owner, resources);
  const std::string where = owner + ": mesh '" + path + "'";
  coal::BVHModelPtr_t mesh;
  try {
    mesh = coal::MeshLoader().load(path, geometry.mesh_scale);
  } catch (const std::exception& error) {
    throw UnreadableMesh(owner + ": cannot read mesh '" + path + "': " + loaderReason(error));
  }
  if (mesh == nullptr || mesh->vertices == nullptr || mesh->num_vertices == 0) {
    throw UnreadableMesh(where + " has no vertices");
  }
  if (auto box = flatMeshBox(*mesh->vertices, where)) return *box;
  if (mesh->num_vertices < 4) throw std::runtime_error(where + " has fewer than 4 vertices");
  try {
    // "Qt": triangulated facets, the hull pinocchio's users build the same way.
    // qhull computes the facets and their orientation from the points, so a
    // mirrored mesh's reversed triangles do not matter.
    mesh->buildConvexHull(true, "Qt");
  } catch (const std::exception& error) {
    throw std::runtime_error(owner + ": cannot build the convex hull of mesh '" + path +
                             "': " + error.what());
  }
  if (mesh->convex == nullptr) {
    throw std::runtime_error(owner + ": cannot build the convex hull of mesh '" + path + "'");
  }
  mesh->convex->computeLocalAABB();
  return {mesh->convex, Eigen::Isometry3d::Identity()};
}

std::shared_ptr<coal::CollisionGeometry> primitive(const Geometry& geometry,
                                                   const std::string& owner) {
  switch (geometry.type) {
    case GeometryType::Box:
      for (int i = 0; i < 3; ++i) requirePositive(geometry.box_size[i], "box size", owner);
      return std::make_shared<coal::Box>(geometry.box_size);
    case GeometryType::Sphere:
      requirePositive(geometry.sphere_radius, "sphere radius", owner);
      return std::make_shared<coal::Sphere>(geometry.sphere_radius);
    case GeometryType::Cylinder:
      requirePositive(geometry.cylinder_radius, "cylinder radius", owner);
      requirePositive(geometry.cylinder_length, "cylinder length", owner);
      return std::make_shared<coal::Cylinder>(geometry.cylinder_radius, geometry.cylinder_length);
    case GeometryType::Mesh:
      break;
  }
  throw std::invalid_argument(owner + ": unknown shape type");
}

coal::Transform3s toCoal(const Eigen::Isometry3d& pose) {
  return coal::Transform3s(pose.linear(), pose.translation());
}

}  // namespace

Piece makePiece(const Geometry& geometry, const Transform& origin, const std::string& owner,
                const ResourceOptions& resources) {
  std::shared_ptr<const coal::CollisionGeometry> shape;
  Eigen::Isometry3d shape_pose = Eigen::Isometry3d::Identity();
  if (geometry.type == GeometryType::Mesh) {
    MeshShape mesh = meshHull(geometry, owner, resources);
    shape = std::move(mesh.geometry);
    shape_pose = mesh.pose;
  } else {
    auto made = primitive(geometry, owner);
    made->computeLocalAABB();
    shape = made;
  }
  Piece piece;
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = origin.rotation();
  pose.translation() = origin.translation();
  pose = pose * shape_pose;
  piece.origin = toCoal(pose);
  piece.centre = pose * shape->aabb_center;
  piece.radius = shape->aabb_radius;
  piece.geometry = std::move(shape);
  return piece;
}

}  // namespace yarvel::collision_detail
