#pragma once

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "yarvel/export.hpp"

namespace yarvel {

/// Two bodies near each other at one configuration, with their closest points.
struct Proximity {
  std::string link_a;  ///< a link of the robot
  /// A link of the robot, or the name of an environment obstacle (then b_is_obstacle).
  std::string link_b;
  bool b_is_obstacle = false;
  /// Distance between the two bodies, metres; negative: their penetration depth.
  double distance = 0.0;
  Eigen::Vector3d point_a = Eigen::Vector3d::Zero();  ///< on link_a, chain base frame
  Eigen::Vector3d point_b = Eigen::Vector3d::Zero();  ///< on link_b, chain base frame
};

/// The collision questions a solver asks about the joint vectors of one chain
/// (DOF entries, the chain's joint order). The joints outside the chain keep
/// the values the query was made with. An implementation may keep scratch
/// state, so one object serves one thread: another thread works on a clone().
class YARVEL_API CollisionQuery {
 public:
  virtual ~CollisionQuery() = default;

  /// True when any pair that is checked is closer than `margin` metres at q
  /// (margin 0: touching or penetrating). Stops at the first such pair.
  virtual bool isColliding(const Eigen::VectorXd& q, double margin) = 0;

  /// Every checked pair closer than `within` metres at q, nearest first.
  virtual std::vector<Proximity> proximities(const Eigen::VectorXd& q, double within) = 0;

  /// An independent copy with the same robot, pairs and obstacles, for another thread.
  virtual std::unique_ptr<CollisionQuery> clone() const = 0;
};

}  // namespace yarvel
