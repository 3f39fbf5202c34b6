// URDF shapes as coal geometry: primitives as they are, meshes as convex hulls.

#include <coal/BVH/BVH_model.h>
#include <coal/mesh_loader/loader.h>
#include <coal/shape/geometric_shapes.h>

#include <cmath>
#include <filesystem>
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

// The hull keeps the mesh's outer shape, which is what a URDF's collision mesh
// is meant to be, and lets GJK give exact distances and penetration depths at
// a few microseconds per pair (a triangle soup has no inside, so it gives
// neither).
std::shared_ptr<const coal::CollisionGeometry> meshHull(const Geometry& geometry,
                                                        const std::string& owner,
                                                        const ResourceOptions& resources) {
  if (geometry.mesh_filename.empty()) throw std::invalid_argument(owner + ": mesh without a file");
  for (int i = 0; i < 3; ++i) requirePositive(geometry.mesh_scale[i], "mesh scale", owner);
  std::string path;
  try {
    path = resolveResourcePath(geometry.mesh_filename, resources);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(owner + ": cannot find mesh: " + error.what());
  }
  if (!std::filesystem::is_regular_file(path)) {
    throw std::runtime_error(owner + ": mesh file '" + path + "' not found (from '" +
                             geometry.mesh_filename + "')");
  }
  coal::BVHModelPtr_t mesh;
  try {
    mesh = coal::MeshLoader().load(path, geometry.mesh_scale);
  } catch (const std::exception& error) {
    throw std::runtime_error(owner + ": cannot read mesh '" + path + "': " + error.what());
  }
  if (mesh == nullptr || mesh->num_vertices < 4) {
    throw std::runtime_error(owner + ": mesh '" + path + "' has fewer than 4 vertices");
  }
  try {
    // "Qt": triangulated facets, the hull pinocchio's users build the same way.
    mesh->buildConvexHull(true, "Qt");
  } catch (const std::exception& error) {
    throw std::runtime_error(owner + ": cannot build the convex hull of mesh '" + path +
                             "' (a flat mesh has none): " + error.what());
  }
  if (mesh->convex == nullptr) {
    throw std::runtime_error(owner + ": cannot build the convex hull of mesh '" + path + "'");
  }
  mesh->convex->computeLocalAABB();
  return mesh->convex;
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
  if (geometry.type == GeometryType::Mesh) {
    shape = meshHull(geometry, owner, resources);
  } else {
    auto made = primitive(geometry, owner);
    made->computeLocalAABB();
    shape = made;
  }
  Piece piece;
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = origin.rotation();
  pose.translation() = origin.translation();
  piece.origin = toCoal(pose);
  piece.centre = pose * shape->aabb_center;
  piece.radius = shape->aabb_radius;
  piece.geometry = std::move(shape);
  return piece;
}

}  // namespace yarvel::collision_detail
