#pragma once

// The state of a CollisionChecker, shared by its queries, the chain queries
// and the sampling of the allowed-collision matrix.

#include <coal/collision.h>
#include <coal/collision_object.h>
#include <coal/distance.h>

#include <Eigen/Geometry>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "yarvel/collision.hpp"
#include "yarvel/tree_kinematics.hpp"

namespace yarvel {

namespace collision_detail {

/// One collision element: a convex shape at a fixed pose in its body's frame,
/// with the sphere around it that lets most pairs be skipped without GJK.
struct Piece {
  std::shared_ptr<const coal::CollisionGeometry> geometry;
  coal::Transform3s origin;
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();  ///< of the bounding sphere, body frame
  double radius = 0.0;
  coal::Transform3s world;  ///< scratch: pose at the last q
  Eigen::Vector3d world_centre = Eigen::Vector3d::Zero();
};

/// A link with collision geometry, or an obstacle.
struct Body {
  std::string name;
  int link = -1;  ///< index into TreeKinematics' links; -1 for an obstacle
  std::vector<Piece> pieces;
};

/// Two pieces of two bodies, with coal's solvers for their shapes (which keep
/// a warm start from one call to the next).
struct PiecePair {
  int piece_a = 0;
  int piece_b = 0;
  coal::ComputeCollision collide;
  coal::ComputeDistance distance;
};

/// Two bodies that are checked against each other.
struct BodyPair {
  int a = 0;
  int b = 0;
  std::vector<PiecePair> pieces;
  /// Scratch of pairDistance: piece pairs with their bounds.
  std::vector<std::pair<double, std::size_t>> order;  ///< (bound, index into pieces)
};

/// Mesh files larger than this are refused before they are read (see
/// CollisionChecker).
constexpr std::uintmax_t kMaxMeshFileBytes = std::uintmax_t{64} << 20;
/// A mesh thinner than this fraction of its largest extent counts as flat (and
/// becomes a thin box); one this thin in two directions, as a line.
constexpr double kFlatMeshTolerance = 1e-6;

/// The pieces of a URDF shape. Throws as CollisionChecker documents.
Piece makePiece(const Geometry& geometry, const Transform& origin, const std::string& owner,
                const ResourceOptions& resources);

}  // namespace collision_detail

struct CollisionChecker::Impl {
  std::shared_ptr<const Robot> robot;  ///< the checker's own copy (copyRobot)
  std::shared_ptr<const TreeKinematics> tree;
  /// Links with geometry first (link_bodies of them), then the obstacles.
  std::vector<collision_detail::Body> bodies;
  std::size_t link_bodies = 0;
  std::vector<Obstacle> obstacles;
  std::vector<collision_detail::BodyPair> self_pairs;
  std::vector<collision_detail::BodyPair> obstacle_pairs;
  std::vector<DisabledCollision> adjacent;
  ResourceOptions resources;
  std::vector<Transform> link_poses;  ///< scratch
  /// The whole-robot vector of forChain() queries' joints off their chain.
  Eigen::VectorXd rest;
  /// Pairs a chain cannot move that were found in contact at rest and named in
  /// a warning: each is named once, by every copy of the checker together.
  struct WarnedPairs {
    std::mutex mutex;
    std::unordered_set<std::string> names;
  };
  std::shared_ptr<WarnedPairs> warned = std::make_shared<WarnedPairs>();

  Impl(const std::shared_ptr<const Robot>& robot, const std::vector<DisabledCollision>& disabled,
       const ResourceOptions& resources);

  /// Link poses and every piece's world pose at q.
  void update(const Eigen::VectorXd& q);
  /// Whether the pair is closer than `margin` at the last update().
  bool pairColliding(collision_detail::BodyPair& pair, double margin);
  /// Lower bound of the pair's distance from the bounding spheres.
  double lowerBound(const collision_detail::BodyPair& pair) const;
  /// The pair's distance and closest points (root frame) at the last update().
  Proximity pairDistance(collision_detail::BodyPair& pair);
  bool anyColliding(double margin);
  std::vector<Proximity> closerThan(double within);
  std::optional<Proximity> nearest();

  void rebuildObstaclePairs();
  collision_detail::BodyPair makePair(int a, int b) const;
};

}  // namespace yarvel
