// Bindings of the model family: the enums, Transform, the plain model records,
// and the shared model objects Link, Joint and Robot.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robot_model.hpp"
#include "yarvel/transform.hpp"
#include "yarvel/urdf_parser.hpp"

using namespace yarvel;

namespace {

void bindEnums(nb::module_& m) {
  nb::enum_<JointType>(m, "JointType")
      .value("Fixed", JointType::Fixed)
      .value("Revolute", JointType::Revolute)
      .value("Continuous", JointType::Continuous)
      .value("Prismatic", JointType::Prismatic)
      .value("Floating", JointType::Floating)
      .value("Planar", JointType::Planar)
      .export_values();

  nb::enum_<GeometryType>(m, "GeometryType")
      .value("Box", GeometryType::Box)
      .value("Cylinder", GeometryType::Cylinder)
      .value("Sphere", GeometryType::Sphere)
      .value("Mesh", GeometryType::Mesh)
      .export_values();

  nb::enum_<JacobianType>(m, "JacobianType")
      .value("Analytic", JacobianType::Analytic)
      .value("Geometric", JacobianType::Geometric)
      .export_values();
}

// Python passes quaternions as (x, y, z, w) arrays; Eigen's four-scalar
// constructor takes w first.
Transform transformFromPositionQuaternion(const Eigen::Vector3d& position,
                                          const Eigen::Vector4d& xyzw) {
  return Transform::fromPositionQuaternion(position,
                                           Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]));
}

std::pair<ArrayFor<Eigen::Vector3d>, ArrayFor<Eigen::Vector4d>> transformAsPositionQuaternion(
    const Transform& transform) {
  const auto [position, quaternion] = transform.asPositionQuaternion();
  return {toArray(position),
          toArray(Eigen::Vector4d(quaternion.x(), quaternion.y(), quaternion.z(), quaternion.w()))};
}

std::pair<ArrayFor<Eigen::Vector3d>, ArrayFor<Eigen::Vector3d>> transformAsPositionRPY(
    const Transform& transform) {
  const auto [position, rpy] = transform.asPositionRPY();
  return {toArray(position), toArray(rpy)};
}

std::string transformRepr(const Transform& transform) {
  const auto [p, r] = transform.asPositionRPY();
  return "Transform(pos=[" + formatFixed(p[0]) + ", " + formatFixed(p[1]) + ", " +
         formatFixed(p[2]) + "], rpy=[" + formatFixed(r[0]) + ", " + formatFixed(r[1]) + ", " +
         formatFixed(r[2]) + "])";
}

void bindTransform(nb::module_& m) {
  nb::class_<Transform>(m, "Transform")
      .def(nb::init<>())
      // Eigen::Isometry3d has no Python counterpart, so this overload only
      // shows up in the signatures and never matches a call from Python.
      .def(nb::init<const Eigen::Isometry3d&>())
      .def_static("from_position_quaternion", &transformFromPositionQuaternion, nb::arg("position"),
                  nb::arg("quaternion"), "Create transform from position and quaternion (x,y,z,w)")
      .def_static("from_position_rpy", &Transform::fromPositionRPY, nb::arg("position"),
                  nb::arg("rpy"), "Create transform from position and RPY angles")
      .def("inverse", &Transform::inverse, "Get inverse transform")
      .def(
          "translation", [](const Transform& t) { return toArray(t.translation()); },
          "Get translation vector")
      .def(
          "rotation", [](const Transform& t) { return toArray(t.rotation()); },
          "Get rotation matrix")
      .def(
          "as_matrix", [](const Transform& t) { return toArray(t.asMatrix()); },
          "Get 4x4 transformation matrix")
      .def("as_position_quaternion", &transformAsPositionQuaternion,
           "Get position and orientation as quaternion (x,y,z,w)")
      .def("as_position_rpy", &transformAsPositionRPY, "Get position and orientation as RPY angles")
      // A plain method rather than an operator: a non-Transform operand is a
      // TypeError, never NotImplemented.
      .def("__mul__", [](const Transform& left, const Transform& right) { return left * right; })
      .def("__repr__", &transformRepr);
}

void bindRecords(nb::module_& m) {
  nb::class_<JointLimits>(m, "JointLimits")
      .def(nb::init<>())
      .def_rw("lower", &JointLimits::lower)
      .def_rw("upper", &JointLimits::upper)
      .def_rw("effort", &JointLimits::effort)
      .def_rw("velocity", &JointLimits::velocity);

  nb::class_<JointDynamics>(m, "JointDynamics")
      .def(nb::init<>())
      .def_rw("damping", &JointDynamics::damping)
      .def_rw("friction", &JointDynamics::friction);

  nb::class_<Geometry>(m, "Geometry")
      .def(nb::init<>())
      .def_rw("type", &Geometry::type)
      .def_rw("box_size", &Geometry::box_size)
      .def_rw("cylinder_radius", &Geometry::cylinder_radius)
      .def_rw("cylinder_length", &Geometry::cylinder_length)
      .def_rw("sphere_radius", &Geometry::sphere_radius)
      .def_rw("mesh_filename", &Geometry::mesh_filename)
      .def_rw("mesh_scale", &Geometry::mesh_scale);

  // The optional fields take a value on assignment but never None: once set
  // from Python they stay set.
  nb::class_<Visual>(m, "Visual")
      .def(nb::init<>())
      .def_rw("name", &Visual::name)
      .def_rw("origin", &Visual::origin)
      .def_rw("geometry", &Visual::geometry)
      .def_prop_rw(
          "color", [](const Visual& visual) -> const auto& { return visual.color; },
          [](Visual& visual, const Eigen::Vector4d& color) { visual.color = color; })
      .def_prop_rw(
          "material_name", [](const Visual& visual) -> const auto& { return visual.material_name; },
          [](Visual& visual, const std::string& name) { visual.material_name = name; });

  nb::class_<Collision>(m, "Collision")
      .def(nb::init<>())
      .def_rw("name", &Collision::name)
      .def_rw("origin", &Collision::origin)
      .def_rw("geometry", &Collision::geometry);

  nb::class_<Inertial>(m, "Inertial")
      .def(nb::init<>())
      .def_rw("origin", &Inertial::origin)
      .def_rw("mass", &Inertial::mass)
      .def_rw("inertia", &Inertial::inertia);
}

void bindLink(nb::module_& m) {
  // Getters returning library references hand out copies (rv_policy::copy),
  // so changing a returned record never changes the link.
  nb::class_<Link>(m, "Link")
      .def(nb::init<const std::string&>())
      .def("get_name", &Link::getName)
      .def("get_inertial", &Link::getInertial, nb::rv_policy::copy)
      .def("set_inertial", &Link::setInertial)
      .def("get_visuals", &Link::getVisuals, nb::rv_policy::copy)
      .def("add_visual", &Link::addVisual)
      .def("get_collisions", &Link::getCollisions, nb::rv_policy::copy)
      .def("add_collision", &Link::addCollision);
}

void bindJoint(nb::module_& m) {
  nb::class_<Joint>(m, "Joint")
      .def(nb::init<const std::string&, JointType>())
      .def("get_name", &Joint::getName)
      .def("get_type", &Joint::getType)
      .def("get_parent_link", &Joint::getParentLink)
      .def("set_parent_link", &Joint::setParentLink)
      .def("get_child_link", &Joint::getChildLink)
      .def("set_child_link", &Joint::setChildLink)
      .def("get_origin", &Joint::getOrigin, nb::rv_policy::copy)
      .def("set_origin", &Joint::setOrigin)
      .def("get_axis", [](const Joint& joint) { return toArray(Eigen::Vector3d(joint.getAxis())); })
      .def("set_axis", &Joint::setAxis)
      .def("get_limits", &Joint::getLimits, nb::rv_policy::copy)
      .def("set_limits", &Joint::setLimits)
      .def("get_dynamics", &Joint::getDynamics, nb::rv_policy::copy)
      .def("set_dynamics", &Joint::setDynamics)
      .def("is_actuated", &Joint::isActuated)
      .def("get_transform", &Joint::getTransform, "Get transformation for given joint value");
}

std::vector<std::string> actuatedJointNames(const Robot& robot) {
  std::vector<std::string> names;
  for (const auto& joint : robot.getActuatedJoints()) names.push_back(joint->getName());
  return names;
}

// One (lower, upper) row per actuated joint; a joint without limits is unbounded.
Eigen::MatrixXd actuatedJointLimits(const Robot& robot) {
  const auto joints = robot.getActuatedJoints();
  const double infinity = std::numeric_limits<double>::infinity();
  Eigen::MatrixXd limits(static_cast<Eigen::Index>(joints.size()), 2);
  for (Eigen::Index i = 0; i < limits.rows(); ++i) {
    const auto& joint_limits = joints[static_cast<std::size_t>(i)]->getLimits();
    limits(i, 0) = joint_limits ? joint_limits->lower : -infinity;
    limits(i, 1) = joint_limits ? joint_limits->upper : infinity;
  }
  return limits;
}

// Each call uses a fresh parser so no base directory carries over between calls.
std::shared_ptr<Robot> robotFromUrdfFile(const std::string& path) {
  return URDFParser().parseFile(path);
}

std::shared_ptr<Robot> robotFromUrdfString(const std::string& urdf) {
  return URDFParser().parseString(urdf);
}

void bindRobot(nb::module_& m) {
  nb::class_<Robot>(m, "Robot")
      .def(nb::init<const std::string&>())
      .def("get_name", &Robot::getName)
      .def("get_root_link", &Robot::getRootLink)
      .def("set_root_link", &Robot::setRootLink)
      .def("add_link", &Robot::addLink)
      .def("get_link", &Robot::getLink)
      .def("get_links", &Robot::getLinks)
      .def("add_joint", &Robot::addJoint)
      .def("get_joint", &Robot::getJoint)
      .def("get_joints", &Robot::getJoints)
      .def("get_actuated_joints", &Robot::getActuatedJoints)
      .def("get_child_joints", &Robot::getChildJoints)
      .def("get_parent_joint", &Robot::getParentJoint)
      .def("validate", &Robot::validate)
      .def_prop_ro("dof", [](const Robot& robot) { return robot.getActuatedJoints().size(); })
      .def("get_joint_names", &actuatedJointNames)
      .def("get_joint_limits",
           [](const Robot& robot) { return toArray(actuatedJointLimits(robot)); })
      .def_static("from_urdf_file", &robotFromUrdfFile, "Parse robot from URDF file")
      .def_static("from_urdf_string", &robotFromUrdfString, "Parse robot from URDF string");
}

}  // namespace

void bind_model(nb::module_& m) {
  bindEnums(m);
  bindTransform(m);
  bindRecords(m);
  bindLink(m);
  bindJoint(m);
  bindRobot(m);
}
