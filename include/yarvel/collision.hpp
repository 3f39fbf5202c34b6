#pragma once

// The collision component (library yarvel::collision, built when coal is found):
// self- and environment-collision checks and distances from the URDF's
// collision geometry. The core library does not depend on it.

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "yarvel/collision_query.hpp"
#include "yarvel/export.hpp"
#include "yarvel/resource_path.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

/// A pair of links that is never checked, with the reason robot set-up tools
/// write in an SRDF: "Adjacent" (joined by one joint, fixed joints collapsed),
/// "Never" (never in contact in the samples), "Always" (in contact in every
/// sample) or whatever a file brought ("Default", "User", ...).
struct DisabledCollision {
  std::string link1;
  std::string link2;
  std::string reason;
  /// Where the pair was read ("file.srdf:12"), for messages; empty otherwise.
  std::string source = {};
};

/// How computeDisabledCollisions samples the robot.
struct CollisionSampling {
  std::size_t samples = 10000;  ///< random in-limit configurations
  std::uint64_t seed = 0;       ///< the same seed gives the same matrix
};

/// A body of the environment: its shape (box, sphere, cylinder or mesh; the
/// fields of Geometry as the URDF reader fills them) at a pose in the robot's
/// root frame.
struct Obstacle {
  std::string name;
  Geometry geometry;
  Transform pose;
};

/// Self- and environment-collision checks on a robot's collision geometry.
///
/// Geometry: every `<collision>` element of every link, with its origin; boxes,
/// cylinders and spheres are used as they are, meshes (STL, DAE, OBJ, anything
/// assimp reads; `package://` names resolved with resolveResourcePath) are
/// replaced by the convex hull of their vertices (scaled), built by qhull
/// through coal. A mirrored mesh (a negative scale factor) is mirrored. A flat
/// mesh (thinner than a millionth of its size) becomes the thin box around its
/// vertices; a mesh with a non-finite vertex, or all of them on a line or at a
/// point, is refused, as is a mesh file larger than 64 MB (coal reads every
/// triangle into a tree: simplify such a mesh). A link with several elements
/// keeps them all and is in contact
/// when any of them is. Distances between convex shapes are exact (GJK); a
/// negative distance is the penetration depth (EPA).
///
/// Pairs: every pair of links with geometry, less the pairs adjacent in the
/// tree (joined by one joint once links joined by fixed joints count as one)
/// and the `disabled` pairs given. Obstacles are checked against every link
/// with geometry, never against each other.
///
/// Joint vectors: the checker's own calls take one value per independent joint
/// of the whole robot (Robot::getIndependentJoints, in that order: radians or
/// metres); mimic joints follow their sources. A chain's joint vector is used
/// through forChain(). Points are in the robot's root frame.
///
/// The checker keeps scratch state (link poses, the geometry solvers' warm
/// starts), so one object serves one thread: copy it (cheap, the geometry is
/// shared) for another one.
///
/// Snapshot: the constructor copies the robot (copyRobot) and never reads the
/// caller's robot again, as the solvers do: edits of the robot after
/// construction (a joint's origin, added links) do not change its answers.
class YARVEL_API CollisionChecker {
 public:
  /// Loads the geometry. A link whose mesh cannot be found or read (missing,
  /// empty, corrupt) is left out of the checks with a warning naming the link
  /// and the file; with resources.strict_meshes that is a std::runtime_error.
  /// Throws std::invalid_argument for a robot without any collision element
  /// (left), an unknown link in `disabled` or an invalid robot;
  /// std::runtime_error naming the link and file for a mesh that cannot be
  /// made a solid of (see above).
  CollisionChecker(const std::shared_ptr<const Robot>& robot,
                   const std::vector<DisabledCollision>& disabled = {},
                   const ResourceOptions& resources = {});
  CollisionChecker(const CollisionChecker& other);
  CollisionChecker& operator=(const CollisionChecker& other);
  CollisionChecker(CollisionChecker&&) noexcept;
  CollisionChecker& operator=(CollisionChecker&&) noexcept;
  ~CollisionChecker();

  /// Names of the joints of a joint vector, in order (the independent joints).
  const std::vector<std::string>& getJointNames() const;
  /// The link pairs that are checked against each other, in a fixed order.
  std::vector<std::pair<std::string, std::string>> getCheckedPairs() const;
  /// Pairs adjacent in the tree, found from the robot (reason "Adjacent").
  std::vector<DisabledCollision> getAdjacentPairs() const;
  /// Links that carry collision geometry, in the robot's link order.
  std::vector<std::string> getCollisionLinks() const;

  /// True when a checked pair (self or obstacle) is closer than `margin` metres
  /// at q (0: touching or penetrating); stops at the first one. A negative
  /// margin allows that much penetration: -0.01 reports only pairs more than
  /// 1 cm deep in each other. Throws std::invalid_argument for a non-finite
  /// margin, or a q of the wrong size or with a non-finite value.
  bool isColliding(const Eigen::VectorXd& q, double margin = 0.0);
  /// The nearest checked pair at q with its closest points; empty when no pair
  /// is checked. Skips pairs whose bounding spheres show them farther apart.
  std::optional<Proximity> minimumDistance(const Eigen::VectorXd& q);
  /// Every checked pair with its distance and closest points, nearest first.
  std::vector<Proximity> distances(const Eigen::VectorXd& q);
  /// The checked pairs closer than `within` metres at q, nearest first (a
  /// negative `within`: penetrating deeper than that). Throws
  /// std::invalid_argument for a NaN `within`.
  std::vector<Proximity> proximities(const Eigen::VectorXd& q, double within);

  /// Adds an obstacle. Throws std::invalid_argument for a name already used,
  /// an empty name or a shape with a non-positive size; std::runtime_error for
  /// a mesh that cannot be read.
  void addObstacle(const Obstacle& obstacle);
  /// Moves an obstacle; throws std::invalid_argument for an unknown name or a
  /// non-finite pose (as addObstacle does for its pose).
  void moveObstacle(const std::string& name, const Transform& pose);
  /// Removes an obstacle; throws std::invalid_argument for an unknown name.
  void removeObstacle(const std::string& name);
  /// The obstacles, in the order they were added.
  std::vector<Obstacle> getObstacles() const;

  /// The rest configuration: the whole-robot joint vector (getJointNames()) at
  /// which forChain() queries hold the joints off their chain. By default each
  /// joint's zero clamped into its limits (a joint whose range excludes 0 rests
  /// at its nearer bound).
  const Eigen::VectorXd& getRestConfiguration() const;
  /// Sets the rest configuration for the queries forChain() makes from now on.
  /// Throws std::invalid_argument for a vector of the wrong size or with a
  /// non-finite value.
  void setRestConfiguration(const Eigen::VectorXd& q_rest);

  /// The collision questions on the joint vector of the chain from `base_link`
  /// (empty: the root) to `end_link`, for the IK solvers: the joints off the
  /// chain keep their values in `q_rest` (a whole-robot joint vector; empty:
  /// the rest configuration), points come in the chain's base frame. The query
  /// copies this checker with its obstacles as they are now, and leaves out
  /// the pairs the chain cannot move (both links, or a link and an obstacle,
  /// fixed relative to each other whatever the chain's joints do: no chain
  /// could take them apart); a pair of those in contact at q_rest is named in
  /// a warning, once per checker and its copies. Throws std::invalid_argument
  /// for unknown links or a q_rest of the wrong size.
  std::unique_ptr<CollisionQuery> forChain(const std::string& base_link,
                                           const std::string& end_link,
                                           const Eigen::VectorXd& q_rest = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// A copy of `robot` that shares no link or joint with it (each one copied), so
/// that edits of `robot` never reach it; what CollisionChecker and
/// computeDisabledCollisions work on. Reads `robot`, so no other thread may
/// change it meanwhile (from Python: taken under the interpreter lock).
YARVEL_API std::shared_ptr<const Robot> copyRobot(const Robot& robot);

/// The allowed-collision matrix as robot set-up tools compute it: the adjacent
/// pairs ("Adjacent"), then, over `sampling.samples` random configurations with
/// every joint within its limits (continuous joints in [-pi, pi], joints
/// without limits at 0), the pairs never in contact ("Never") and those in
/// contact in every sample ("Always": such a pair is a modelling problem, and
/// is logged as a warning). Sorted by reason, then by link names. Throws
/// std::invalid_argument for 0 samples (every pair would count as "Never").
YARVEL_API std::vector<DisabledCollision> computeDisabledCollisions(
    const std::shared_ptr<const Robot>& robot, const CollisionSampling& sampling = {},
    const ResourceOptions& resources = {});

/// The `<disable_collisions link1= link2= reason=>` elements of an SRDF file
/// (other elements are ignored), each with its file and line as `source`.
/// Throws std::runtime_error for a file that cannot be read or parsed, one that
/// is no SRDF (a root other than `<robot>`, or a URDF's `<link>` and `<joint>`
/// elements), or an element without link1 or link2. Logs a warning for an
/// SRDF without any `<disable_collisions>` (it disables nothing).
YARVEL_API std::vector<DisabledCollision> readSrdfDisabledCollisions(const std::string& path);
/// The same, from the SRDF's text.
YARVEL_API std::vector<DisabledCollision> parseSrdfDisabledCollisions(const std::string& text);
/// An SRDF document for `robot_name` holding the pairs as `<disable_collisions>`.
YARVEL_API std::string srdfText(const std::string& robot_name,
                                const std::vector<DisabledCollision>& pairs);
/// Writes srdfText to `path`; throws std::runtime_error when it cannot.
YARVEL_API void writeSrdf(const std::string& path, const std::string& robot_name,
                          const std::vector<DisabledCollision>& pairs);

}  // namespace yarvel
