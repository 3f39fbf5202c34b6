#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

/// Kind of a joint. The numeric values are part of the interface (logged, and
/// mirrored by the Python module).
enum class JointType : int {
  Fixed = 0,
  Revolute = 1,
  Continuous = 2,
  Prismatic = 3,
  Floating = 4,
  Planar = 5,
};

/// Kind of a visual or collision shape.
enum class GeometryType : int { Box = 0, Cylinder = 1, Sphere = 2, Mesh = 3 };

/// Position (rad or m), effort and velocity limits of a joint.
struct JointLimits {
  double lower = 0.0;
  double upper = 0.0;
  double effort = 0.0;
  double velocity = 0.0;
};

/// A joint that follows another one instead of moving by itself (URDF
/// `<mimic>`): its value is multiplier * q(joint) + offset.
struct JointMimic {
  std::string joint;  ///< name of the joint followed
  double multiplier = 1.0;
  double offset = 0.0;
};

struct JointDynamics {
  double damping = 0.0;
  double friction = 0.0;
};

/// A shape; only the fields of the active `type` are meaningful.
struct Geometry {
  GeometryType type = GeometryType::Box;
  Eigen::Vector3d box_size = Eigen::Vector3d::Zero();
  double cylinder_radius = 0.0;
  double cylinder_length = 0.0;
  double sphere_radius = 0.0;
  std::string mesh_filename;
  Eigen::Vector3d mesh_scale = Eigen::Vector3d::Ones();
};

struct Visual {
  std::string name;
  Transform origin;  ///< pose of the element in the link frame
  Geometry geometry;
  std::optional<Eigen::Vector4d> color;  ///< (r, g, b, a)
  std::optional<std::string> material_name;
};

struct Collision {
  std::string name;
  Transform origin;
  Geometry geometry;
};

/// Mass properties: centre-of-mass frame, mass (kg) and the symmetric inertia matrix.
struct Inertial {
  Transform origin;
  double mass = 0.0;
  Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero();
};

/// A rigid body of the robot. Links and joints refer to each other by name only.
class YARVEL_API Link {
 public:
  explicit Link(const std::string& name) : name_(name) {}

  const std::string& getName() const { return name_; }
  const std::optional<Inertial>& getInertial() const { return inertial_; }
  void setInertial(const Inertial& inertial) { inertial_ = inertial; }
  const std::vector<Visual>& getVisuals() const { return visuals_; }
  void addVisual(const Visual& visual) { visuals_.push_back(visual); }
  const std::vector<Collision>& getCollisions() const { return collisions_; }
  void addCollision(const Collision& collision) { collisions_.push_back(collision); }

 private:
  std::string name_;
  std::optional<Inertial> inertial_;
  std::vector<Visual> visuals_;
  std::vector<Collision> collisions_;
};

/// A joint between a parent and a child link.
class YARVEL_API Joint {
 public:
  Joint(const std::string& name, JointType type) : name_(name), type_(type) {}

  const std::string& getName() const { return name_; }
  JointType getType() const { return type_; }
  const std::string& getParentLink() const { return parent_link_; }
  /// Sets the parent link's name. A robot that holds the joint sees the change
  /// at its next lookup (see Robot).
  void setParentLink(const std::string& link);
  const std::string& getChildLink() const { return child_link_; }
  /// Sets the child link's name, as setParentLink.
  void setChildLink(const std::string& link);
  /// Fixed transform from the parent link frame to the joint frame.
  const Transform& getOrigin() const { return origin_; }
  void setOrigin(const Transform& origin) { origin_ = origin; }
  /// Motion axis in the joint frame, as stored (not normalised here). A joint
  /// built in code starts with (0, 0, 1); the URDF reader stores a unit axis,
  /// (1, 0, 0) when the file gives none.
  const Eigen::Vector3d& getAxis() const { return axis_; }
  void setAxis(const Eigen::Vector3d& axis) { axis_ = axis; }
  const std::optional<JointLimits>& getLimits() const { return limits_; }
  void setLimits(const JointLimits& limits) { limits_ = limits; }
  const std::optional<JointDynamics>& getDynamics() const { return dynamics_; }
  void setDynamics(const JointDynamics& dynamics) { dynamics_ = dynamics; }
  /// The joint this one follows, if any. A following joint is actuated but is
  /// no degree of freedom of its own (see Robot::getIndependentJoints); a fixed
  /// joint's mimic is ignored. The name is checked by Robot::validate(), not here.
  const std::optional<JointMimic>& getMimic() const { return mimic_; }
  void setMimic(const JointMimic& mimic) { mimic_ = mimic; }
  void clearMimic() { mimic_.reset(); }

  /// True for every type but Fixed. A chain gives a Planar joint 3 entries of
  /// its joint vector and a Floating one 6 (see KinematicChain); the robot's
  /// own joint lists count each as one.
  bool isActuated() const { return type_ != JointType::Fixed; }

  /// origin * M(q): M rotates by q about the axis (Revolute, Continuous),
  /// translates by q * axis (Prismatic), and is the identity otherwise.
  /// Floating and Planar joints, which one value cannot move, stay at their
  /// origin and log a warning at their first call (once per joint object; a
  /// copy remembers whether its original has warned).
  Transform getTransform(double q) const;

 private:
  friend class Robot;
  void noteLinkEdit();

  std::string name_;
  JointType type_;
  std::string parent_link_;
  std::string child_link_;
  /// Set once the joint has been added to a robot: from then on, link edits
  /// are counted so that the robot's lookup tables can follow them.
  bool in_robot_ = false;
  /// The link-edit count (see Robot) at this joint's last link edit, 0 for none
  /// since it joined a robot.
  std::uint64_t links_edited_at_ = 0;
  Transform origin_;
  Eigen::Vector3d axis_ = Eigen::Vector3d::UnitZ();
  std::optional<JointLimits> limits_;
  std::optional<JointDynamics> dynamics_;
  std::optional<JointMimic> mimic_;
  /// A flag that lets one warning through per joint object, safely from
  /// several threads; a copy starts from the state of its original, so Joint
  /// stays copyable and a copy does not repeat a warning the original gave.
  class WarnedFlag {
   public:
    WarnedFlag() = default;
    WarnedFlag(const WarnedFlag& other) : done_(other.done_.load(std::memory_order_relaxed)) {}
    WarnedFlag& operator=(const WarnedFlag& other) {
      done_.store(other.done_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    /// True on the first call only.
    bool first() const { return !done_.exchange(true, std::memory_order_relaxed); }

   private:
    mutable std::atomic<bool> done_{false};
  };
  /// getTransform may be called for every pose: one warning per joint is
  /// enough, and a log line per call would flood the log and slow every call.
  WarnedFlag unsupported_warned_;
};

}  // namespace yarvel
