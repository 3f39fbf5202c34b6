// Bindings of the model family: the enums, Transform, the plain model records,
// and the shared model objects Link, Joint and Robot.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/mjcf_parser.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robot_model.hpp"
#include "yarvel/transform.hpp"
#include "yarvel/urdf_parser.hpp"

using namespace yarvel;

namespace {

void bindEnums(nb::module_& m) {
  nb::enum_<JointType>(m, "JointType", "Kind of a URDF joint; every kind but Fixed is one DOF.")
      .value("Fixed", JointType::Fixed)
      .value("Revolute", JointType::Revolute)
      .value("Continuous", JointType::Continuous)
      .value("Prismatic", JointType::Prismatic)
      .value("Floating", JointType::Floating)
      .value("Planar", JointType::Planar)
      .export_values();

  nb::enum_<GeometryType>(m, "GeometryType", "Kind of a visual or collision shape.")
      .value("Box", GeometryType::Box)
      .value("Cylinder", GeometryType::Cylinder)
      .value("Sphere", GeometryType::Sphere)
      .value("Mesh", GeometryType::Mesh)
      .export_values();

  nb::enum_<JacobianType>(
      m, "JacobianType",
      "Frame of a Jacobian: Analytic gives the twist of the link origin in base coordinates,\n"
      "Geometric the same twist in the link's own frame.")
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

std::pair<NewArray<ArrayFor<Eigen::Vector3d>>, NewArray<ArrayFor<Eigen::Vector4d>>>
transformAsPositionQuaternion(const Transform& transform) {
  const auto [position, quaternion] = transform.asPositionQuaternion();
  return {toArray(position),
          toArray(Eigen::Vector4d(quaternion.x(), quaternion.y(), quaternion.z(), quaternion.w()))};
}

std::pair<NewArray<ArrayFor<Eigen::Vector3d>>, NewArray<ArrayFor<Eigen::Vector3d>>>
transformAsPositionRPY(const Transform& transform) {
  const auto [position, rpy] = transform.asPositionRPY();
  return {toArray(position), toArray(rpy)};
}

// A rotation block within this of orthonormal (largest entry of |R^T R - I|) is
// taken and projected: six printed decimals leave about 1e-6, float32 about 1e-7.
constexpr double kRotationTolerance = 1e-5;
// Below this the block is a rotation up to rounding and is kept as it is, so
// that a pose read back from its own matrix is the same pose, bit for bit.
constexpr double kRoundingLevel = 1e-14;

std::string formatDeviation(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", value);
  return text;
}

}  // namespace

Transform transformFromOutside(const Eigen::Matrix4d& matrix, const std::string& what,
                               NonFinitePose non_finite) {
  if (!matrix.allFinite()) {
    if (non_finite == NonFinitePose::Refuse) {
      throw std::invalid_argument(what + ": the matrix has a non-finite entry");
    }
    Eigen::Isometry3d isometry;
    isometry.matrix() = matrix;
    return Transform(isometry);
  }
  if ((matrix.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() > kRotationTolerance) {
    throw std::invalid_argument(what + ": the bottom row must be [0, 0, 0, 1]");
  }
  Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
  const double deviation =
      (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  if (deviation > kRotationTolerance) {
    throw std::invalid_argument(what +
                                ": the rotation block is not orthonormal (max |R^T R - I| = " +
                                formatDeviation(deviation) + ", more than 1e-5)");
  }
  // An orthonormal block of determinant -1 is a mirror image, not a pose.
  if (rotation.determinant() < 0) {
    throw std::invalid_argument(what + ": the rotation block is a reflection (determinant -1)");
  }
  if (deviation > kRoundingLevel) {
    // The nearest rotation in the Frobenius norm: U V^T of the block's SVD.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(rotation,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    rotation = svd.matrixU() * svd.matrixV().transpose();
  }
  Eigen::Isometry3d isometry = Eigen::Isometry3d::Identity();
  isometry.linear() = rotation;
  isometry.translation() = matrix.topRightCorner<3, 1>();
  return Transform(isometry);
}

Transform poseFromArgument(const ShapedPoseArgument& argument, const std::string& what,
                           NonFinitePose non_finite) {
  if (!argument.wrong_shape.empty()) {
    throw std::invalid_argument(what + ": expected a Transform or a 4x4 matrix, got shape " +
                                argument.wrong_shape);
  }
  return transformFromOutside(argument.matrix, what, non_finite);
}

namespace {

Transform transformFromMatrix(const Float64Array& matrix) {
  if (matrix.ndim != 2 || matrix.shape[0] != 4 || matrix.shape[1] != 4) {
    throw std::invalid_argument("Transform.from_matrix: expected a 4x4 matrix, got shape " +
                                matrix.shapeText());
  }
  return transformFromOutside(
      Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(matrix.data),
      "Transform.from_matrix", NonFinitePose::Refuse);
}

using AnyArray = nb::ndarray<nb::numpy>;
using Float64Result = nb::ndarray<nb::numpy, double>;

/// The points (3,) or (N, 3) mapped by `transform`, in an array of the same shape.
NewArray<Float64Result> applyToPoints(const Transform& transform, const Float64Array& points) {
  const bool one = points.ndim == 1 && points.shape[0] == 3;
  if (!one && !(points.ndim == 2 && points.shape[1] == 3)) {
    throw std::invalid_argument("Transform.apply: expected points of shape (3,) or (N, 3), got " +
                                points.shapeText());
  }
  const std::size_t count = one ? 1 : points.shape[0];
  const std::size_t shape[2] = {count, 3};
  double* data = nullptr;
  auto result =
      takeArray<Float64Result>(newFloat64Array(one ? 1 : 2, one ? &shape[1] : shape, false, data));
  using Rows = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
  const Eigen::Index rows = static_cast<Eigen::Index>(count);
  Eigen::Map<Rows>(data, rows, 3) =
      (Eigen::Map<const Rows>(points.data, rows, 3) * transform.rotation().transpose()).rowwise() +
      transform.translation().transpose();
  return result;
}

/// The 16 entries of the matrix, row by row: what a pickle keeps of a Transform.
nb::tuple transformState(const Transform& transform) {
  const Eigen::Matrix<double, 4, 4, Eigen::RowMajor> matrix = transform.asMatrix();
  nb::list entries;
  for (Eigen::Index i = 0; i < 16; ++i) entries.append(matrix.data()[i]);
  return nb::tuple(entries);
}

void restoreTransform(Transform& transform, const nb::tuple& state) {
  if (state.size() != 16) throw std::invalid_argument("Transform: a pickled state has 16 numbers");
  Eigen::Matrix<double, 4, 4, Eigen::RowMajor> matrix;
  for (Eigen::Index i = 0; i < 16; ++i) {
    matrix.data()[i] = nb::cast<double>(state[static_cast<std::size_t>(i)]);
  }
  Eigen::Isometry3d isometry;
  isometry.matrix() = matrix;
  new (&transform) Transform(isometry);
}

std::string transformRepr(const Transform& transform) {
  const auto [p, r] = transform.asPositionRPY();
  return "Transform(pos=[" + formatFixed(p[0]) + ", " + formatFixed(p[1]) + ", " +
         formatFixed(p[2]) + "], rpy=[" + formatFixed(r[0]) + ", " + formatFixed(r[1]) + ", " +
         formatFixed(r[2]) + "])";
}

void bindTransform(nb::module_& m) {
  auto cls =
      nb::class_<Transform>(
          m, "Transform",
          "A rigid transform (rotation and translation), metres and radians.\n\n"
          "``a * b`` applies b first, then a. Quaternions are (x, y, z, w); roll-pitch-"
          "yaw is\nR = Rz(yaw) Ry(pitch) Rx(roll).")
          .def(nb::init<>(), "The identity transform.")
          // Eigen::Isometry3d has no Python counterpart, so this overload only
          // shows up in the signatures and never matches a call from Python.
          .def(nb::init<const Eigen::Isometry3d&>())
          .def_static(
              "from_position_quaternion", &transformFromPositionQuaternion, nb::arg("position"),
              nb::arg("quaternion"),
              "Create transform from position and quaternion (x,y,z,w)\n\n"
              "position: (3,) in metres; quaternion: (4,) as (x, y, z, w), normalised here.")
          .def_static("from_position_rpy", &Transform::fromPositionRPY, nb::arg("position"),
                      nb::arg("rpy"),
                      "Create transform from position and RPY angles\n\n"
                      "position: (3,) in metres; rpy: (3,) roll, pitch, yaw in radians,\n"
                      "R = Rz(yaw) Ry(pitch) Rx(roll).")
          .def_static(
              "from_matrix", &transformFromMatrix, nb::arg("matrix"),
              "Create a transform from a 4x4 homogeneous matrix (any array-like).\n\n"
              "A rotation block within 1e-5 of orthonormal (largest entry of |R^T R - I|;\n"
              "six printed decimals or float32 storage are well inside) is replaced by the\n"
              "nearest rotation; one orthonormal to rounding is kept as it is. Raises\n"
              "ValueError, with the deviation, beyond that, for a reflection (determinant\n"
              "-1), a bottom row other than [0, 0, 0, 1], a non-finite entry or another\n"
              "shape.")
          .def("inverse", &Transform::inverse,
               "Get inverse transform\n\nt * t.inverse() is the identity.")
          .def(
              "translation", [](const Transform& t) { return toArray(t.translation()); },
              "Get translation vector\n\n(3,) array in metres, a fresh copy.")
          .def(
              "rotation", [](const Transform& t) { return toArray(t.rotation()); },
              "Get rotation matrix\n\n(3, 3) array, a fresh copy.")
          .def(
              "as_matrix", [](const Transform& t) { return toArray(t.asMatrix()); },
              "Get 4x4 transformation matrix\n\n(4, 4) homogeneous matrix, a fresh copy.")
          .def("as_position_quaternion", &transformAsPositionQuaternion,
               "Get position and orientation as quaternion (x,y,z,w)\n\n"
               "Returns ((3,) position in metres, (4,) unit quaternion (x, y, z, w)).")
          .def("as_position_rpy", &transformAsPositionRPY,
               "Get position and orientation as RPY angles\n\n"
               "Returns ((3,) position in metres, (3,) roll, pitch, yaw in radians).")
          // A plain method rather than an operator: a non-Transform operand is a
          // TypeError, never NotImplemented.
          .def(
              "__mul__", [](const Transform& left, const Transform& right) { return left * right; },
              "Composition: (a * b) maps a point by b first, then by a.")
          .def(
              "__matmul__",
              [](const Transform& left, const Transform& right) { return left * right; },
              nb::is_operator(),
              "Composition, as ``*``: (a @ b) maps a point by b first, then by a.")
          .def("apply", &applyToPoints, nb::arg("points"),
               "The points mapped by this transform: rotation, then translation.\n\n"
               "points: (3,) or (N, 3) array-like in the frame the transform maps from; the\n"
               "result has the same shape, float64.")
          .def(
              "__array__",
              [](const Transform& t, nb::handle dtype, nb::handle) {
                nb::object matrix = toArray(t.asMatrix()).array;
                return dtype.is_none() ? matrix : matrix.attr("astype")(dtype);
              },
              nb::arg("dtype") = nb::none(), nb::arg("copy") = nb::none(),
              "The 4x4 matrix, so that numpy.asarray(t) works (always a new array).")
          .def(
              "__eq__",
              [](const Transform& left, const Transform& right) {
                return left.asMatrix() == right.asMatrix();
              },
              nb::is_operator(), "Exactly the same matrix; see allclose for a tolerance.")
          .def(
              "allclose",
              [](const Transform& left, const PoseArgument& right, double rtol, double atol) {
                return ((left.asMatrix() - right.matrix).cwiseAbs().array() <=
                        atol + rtol * right.matrix.cwiseAbs().array())
                    .all();
              },
              nb::arg("other"), nb::arg("rtol") = 1e-5, nb::arg("atol") = 1e-8,
              "True when every matrix entry is within atol + rtol * |other's entry|, as\n"
              "numpy.allclose decides (other: a Transform or a 4x4 array-like).")
          .def("__getstate__", &transformState)
          .def("__setstate__", &restoreTransform)
          .def("__repr__", &transformRepr);
  // Equality is by value, so the identity hash no longer fits: like NumPy
  // arrays, no hash.
  cls.attr("__hash__") = nb::none();
  // __array__ lets NumPy read the matrix; this stops `array * t` and `array @ t`
  // from turning into element-wise or matrix products of the 4x4 matrix:
  // NumPy then leaves them to the Transform, which has no such operator, and
  // the expression raises TypeError as `t * array` does.
  cls.attr("__array_ufunc__") = nb::none();
}

std::string mimicRepr(const JointMimic& mimic) {
  return "JointMimic(joint=" + quoted(mimic.joint) +
         ", multiplier=" + formatShort(mimic.multiplier) + ", offset=" + formatShort(mimic.offset) +
         ")";
}

std::string limitsRepr(const JointLimits& limits) {
  return "JointLimits(lower=" + formatShort(limits.lower) + ", upper=" + formatShort(limits.upper) +
         ", effort=" + formatShort(limits.effort) + ", velocity=" + formatShort(limits.velocity) +
         ")";
}

void bindRecords(nb::module_& m) {
  nb::class_<JointLimits>(m, "JointLimits", "Limits of a joint as read from URDF <limit>.")
      .def(nb::init<>(), "All fields zero.")
      .def_rw("lower", &JointLimits::lower, "Lowest position (rad, or m for prismatic joints).")
      .def_rw("upper", &JointLimits::upper, "Highest position (rad, or m for prismatic joints).")
      .def_rw("effort", &JointLimits::effort, "Largest effort (N m, or N).")
      .def_rw("velocity", &JointLimits::velocity, "Largest speed (rad/s, or m/s).")
      .def("__repr__", &limitsRepr);

  nb::class_<JointMimic>(m, "JointMimic",
                         "A joint that follows another (URDF <mimic>): its value is\n"
                         "multiplier * value of ``joint`` + offset.")
      .def(nb::init<>(), "No joint named, multiplier 1, offset 0.")
      .def(
          "__init__",
          [](JointMimic* mimic, const std::string& joint, double multiplier, double offset) {
            new (mimic) JointMimic{joint, multiplier, offset};
          },
          nb::arg("joint"), nb::arg("multiplier") = 1.0, nb::arg("offset") = 0.0,
          "Follow ``joint`` as multiplier * value + offset.")
      .def_rw("joint", &JointMimic::joint, "Name of the joint followed.")
      .def_rw("multiplier", &JointMimic::multiplier, "Factor on the followed joint's value.")
      .def_rw("offset", &JointMimic::offset, "Added after the factor (rad, or m).")
      .def("__repr__", &mimicRepr);

  nb::class_<JointDynamics>(m, "JointDynamics", "Damping and friction from URDF <dynamics>.")
      .def(nb::init<>(), "Both fields zero.")
      .def_rw("damping", &JointDynamics::damping, "Viscous damping coefficient.")
      .def_rw("friction", &JointDynamics::friction, "Static friction.");

  nb::class_<Geometry>(m, "Geometry",
                       "A shape: box, cylinder, sphere or mesh; only the fields of its type "
                       "matter.")
      .def(nb::init<>(), "A Box of size zero.")
      .def_rw("type", &Geometry::type, "The GeometryType.")
      .def_rw("box_size", &Geometry::box_size, "(3,) edge lengths in metres.")
      .def_rw("cylinder_radius", &Geometry::cylinder_radius, "Radius in metres.")
      .def_rw("cylinder_length", &Geometry::cylinder_length, "Length along Z in metres.")
      .def_rw("sphere_radius", &Geometry::sphere_radius, "Radius in metres.")
      .def_rw("mesh_filename", &Geometry::mesh_filename,
              "Mesh file name: resolved against the URDF's directory when relative;\n"
              "package:// URIs and absolute paths stay as written. Never opened.")
      .def_rw("mesh_scale", &Geometry::mesh_scale, "(3,) scale factors of the mesh.");

  // The optional fields take a value on assignment but never None: once set
  // from Python they stay set.
  nb::class_<Visual>(m, "Visual", "A visual element of a link.")
      .def(nb::init<>(), "An unnamed box of size zero at the link origin, no colour.")
      .def_rw("name", &Visual::name, "Name from the URDF (may be empty).")
      .def_rw("origin", &Visual::origin, "Transform of the shape in the link frame.")
      .def_rw("geometry", &Visual::geometry, "The shape.")
      .def_prop_rw(
          "color", [](const Visual& visual) -> const auto& { return visual.color; },
          [](Visual& visual, const Eigen::Vector4d& color) { visual.color = color; },
          "Inline material colour (4,) as (r, g, b, a), or None when the URDF gave none.")
      .def_prop_rw(
          "material_name", [](const Visual& visual) -> const auto& { return visual.material_name; },
          [](Visual& visual, const std::string& name) { visual.material_name = name; },
          "Material name, or None when the URDF gave none.");

  nb::class_<Collision>(m, "Collision", "A collision element of a link.")
      .def(nb::init<>(), "An unnamed box of size zero at the link origin.")
      .def_rw("name", &Collision::name, "Name from the URDF (may be empty).")
      .def_rw("origin", &Collision::origin, "Transform of the shape in the link frame.")
      .def_rw("geometry", &Collision::geometry, "The shape.");

  nb::class_<Inertial>(m, "Inertial", "Mass properties of a link.")
      .def(nb::init<>(), "Zero mass and inertia at the link origin.")
      .def_rw("origin", &Inertial::origin, "Centre-of-mass frame in the link frame.")
      .def_rw("mass", &Inertial::mass, "Mass in kg.")
      .def_rw("inertia", &Inertial::inertia,
              "(3, 3) inertia tensor in kg m^2 about the centre-of-mass frame.");
}

std::string linkRepr(const Link& link) {
  return "Link(name=" + quoted(link.getName()) +
         ", visuals=" + std::to_string(link.getVisuals().size()) +
         ", collisions=" + std::to_string(link.getCollisions().size()) +
         ", inertial=" + (link.getInertial() ? "True" : "False") + ")";
}

const char* jointTypeName(JointType type) {
  switch (type) {
    case JointType::Fixed:
      return "Fixed";
    case JointType::Revolute:
      return "Revolute";
    case JointType::Continuous:
      return "Continuous";
    case JointType::Prismatic:
      return "Prismatic";
    case JointType::Floating:
      return "Floating";
    case JointType::Planar:
      return "Planar";
  }
  return "Unknown";
}

std::string jointRepr(const Joint& joint) {
  std::string text =
      "Joint(name=" + quoted(joint.getName()) + ", type=" + jointTypeName(joint.getType()) +
      ", parent=" + quoted(joint.getParentLink()) + ", child=" + quoted(joint.getChildLink());
  if (const auto& limits = joint.getLimits()) {
    text += ", limits=[" + formatShort(limits->lower) + ", " + formatShort(limits->upper) + "]";
  }
  if (const auto& mimic = joint.getMimic()) text += ", mimics=" + quoted(mimic->joint);
  return text + ")";
}

void bindLink(nb::module_& m) {
  // Getters returning library references hand out copies (rv_policy::copy),
  // so changing a returned record never changes the link.
  nb::class_<Link>(m, "Link", "A rigid body of the robot: name, inertial, visuals, collisions.")
      .def(nb::init<const std::string&>(), "A link with nothing but a name.")
      .def("get_name", &Link::getName, "The link's name.")
      .def("get_inertial", &Link::getInertial, nb::rv_policy::copy,
           "A copy of the Inertial, or None when the link has none.")
      .def("set_inertial", &Link::setInertial, "Set the mass properties.")
      .def("get_visuals", &Link::getVisuals, nb::rv_policy::copy,
           "Copies of the visual elements, in file order.")
      .def("add_visual", &Link::addVisual, "Append a copy of a visual element.")
      .def("get_collisions", &Link::getCollisions, nb::rv_policy::copy,
           "Copies of the collision elements, in file order.")
      .def("add_collision", &Link::addCollision, "Append a copy of a collision element.")
      .def("__repr__", &linkRepr);
}

void bindJoint(nb::module_& m) {
  nb::class_<Joint>(m, "Joint",
                    "A joint between a parent and a child link: type, origin, axis, limits.")
      .def(nb::init<const std::string&, JointType>(),
           "A joint with identity origin, axis Z, no limits and no links.")
      .def("get_name", &Joint::getName, "The joint's name.")
      .def("get_type", &Joint::getType, "The JointType.")
      .def("get_parent_link", &Joint::getParentLink, "Name of the parent link.")
      .def("set_parent_link", &Joint::setParentLink, "Set the name of the parent link.")
      .def("get_child_link", &Joint::getChildLink, "Name of the child link.")
      .def("set_child_link", &Joint::setChildLink, "Set the name of the child link.")
      .def("get_origin", &Joint::getOrigin, nb::rv_policy::copy,
           "Transform from the parent link frame to the joint frame at zero position (a copy).")
      .def("set_origin", &Joint::setOrigin, "Set the origin Transform.")
      .def(
          "get_axis", [](const Joint& joint) { return toArray(Eigen::Vector3d(joint.getAxis())); },
          "(3,) motion axis in the joint frame, as stored.")
      .def("set_axis", &Joint::setAxis, "Set the (3,) motion axis; stored as given.")
      .def("get_limits", &Joint::getLimits, nb::rv_policy::copy,
           "A copy of the JointLimits, or None when the joint has none.")
      .def("set_limits", &Joint::setLimits, "Set the limits.")
      .def("get_dynamics", &Joint::getDynamics, nb::rv_policy::copy,
           "A copy of the JointDynamics, or None when the joint has none.")
      .def("set_dynamics", &Joint::setDynamics, "Set damping and friction.")
      .def("get_mimic", &Joint::getMimic, nb::rv_policy::copy,
           "A copy of the JointMimic, or None when the joint follows no other.")
      .def("set_mimic", &Joint::setMimic, nb::arg("mimic"),
           "Make the joint follow another (checked by Robot.validate(), not here).")
      .def(
          "set_mimic",
          [](Joint& joint, const std::string& name, double multiplier, double offset) {
            joint.setMimic(JointMimic{name, multiplier, offset});
          },
          nb::arg("joint"), nb::arg("multiplier") = 1.0, nb::arg("offset") = 0.0,
          "Make the joint follow ``joint`` as multiplier * value + offset.")
      .def("clear_mimic", &Joint::clearMimic, "Make the joint move by itself again.")
      .def("is_actuated", &Joint::isActuated, "True for every type but Fixed.")
      .def("get_transform", &Joint::getTransform,
           "Get transformation for given joint value\n\n"
           "origin * M(q): M turns by q radians about the axis (Revolute, Continuous),\n"
           "moves by q metres along it (Prismatic), and is the identity otherwise.")
      .def("__repr__", &jointRepr);
}

std::vector<std::string> independentJointNames(const Robot& robot) {
  std::vector<std::string> names;
  for (const auto& joint : robot.getIndependentJoints()) names.push_back(joint->getName());
  return names;
}

// One (lower, upper) row per independent joint; a joint without limits, and a
// continuous joint whatever its <limit> says, is unbounded.
Eigen::MatrixXd independentJointLimits(const Robot& robot) {
  const auto joints = robot.getIndependentJoints();
  const double infinity = std::numeric_limits<double>::infinity();
  Eigen::MatrixXd limits(static_cast<Eigen::Index>(joints.size()), 2);
  for (Eigen::Index i = 0; i < limits.rows(); ++i) {
    const Joint& joint = *joints[static_cast<std::size_t>(i)];
    const auto& joint_limits = joint.getLimits();
    const bool bounded = joint_limits && joint.getType() != JointType::Continuous;
    limits(i, 0) = bounded ? joint_limits->lower : -infinity;
    limits(i, 1) = bounded ? joint_limits->upper : infinity;
  }
  return limits;
}

// Each call uses a fresh parser so no base directory carries over between calls.
std::shared_ptr<Robot> robotFromUrdfFile(const std::filesystem::path& path) {
  return URDFParser().parseFile(path.string());
}

std::shared_ptr<Robot> robotFromUrdfString(const std::string& urdf) {
  return URDFParser().parseString(urdf);
}

std::shared_ptr<Robot> robotFromMjcfFile(const std::filesystem::path& path) {
  return yarvel::MJCFParser().parseFile(path.string());
}

std::shared_ptr<Robot> robotFromMjcfString(const std::string& mjcf) {
  return yarvel::MJCFParser().parseString(mjcf);
}

std::string robotRepr(const Robot& robot) {
  return "Robot(name=" + quoted(robot.getName()) + ", root=" + quoted(robot.getRootLink()) +
         ", links=" + std::to_string(robot.getLinks().size()) +
         ", joints=" + std::to_string(robot.getJoints().size()) +
         ", dof=" + std::to_string(robot.getIndependentJoints().size()) + ")";
}

void bindRobot(nb::module_& m) {
  nb::class_<Robot>(m, "Robot",
                    "A robot model: links and joints forming a tree below the root link.\n\n"
                    "Objects returned by the getters are the robot's own (shared), not copies.")
      .def(nb::init<const std::string&>(), "An empty robot with this name.")
      .def("get_name", &Robot::getName, "The robot's name.")
      .def("get_root_link", &Robot::getRootLink, "Name of the root link (\"\" when unset).")
      .def("set_root_link", &Robot::setRootLink, "Set the name of the root link.")
      .def("add_link", &Robot::addLink, "Add a Link (shared, not copied).")
      .def("get_link", &Robot::getLink, "The Link of this name, or None.")
      .def("get_links", &Robot::getLinks, "Every Link, in insertion order.")
      .def("add_joint", &Robot::addJoint, "Add a Joint (shared, not copied).")
      .def("get_joint", &Robot::getJoint, "The Joint of this name, or None.")
      .def("get_joints", &Robot::getJoints, "Every Joint, in insertion order.")
      .def("get_actuated_joints", &Robot::getActuatedJoints,
           "The non-fixed joints, in insertion order, mimic joints included.")
      .def("get_independent_joints", &Robot::getIndependentJoints,
           "The degrees of freedom: joints neither fixed nor mimicking another, in insertion "
           "order.")
      .def("get_child_joints", &Robot::getChildJoints,
           "The joints whose parent is the named link (empty for an unknown name).")
      .def("get_parent_joint", &Robot::getParentJoint,
           "The joint whose child is the named link, or None (root or unknown name).")
      .def("validate", &Robot::validate,
           "True when the links and joints form one tree below the root link.")
      .def("find_problem", &Robot::findProblem,
           "The first structural error validate() would log (e.g. \"Duplicate link name "
           "'l2'\"), or None for a valid robot.")
      .def_prop_ro(
          "dof", [](const Robot& robot) { return robot.getIndependentJoints().size(); },
          "Number of independent joints (neither fixed nor mimicking another) in the whole "
          "robot.")
      .def_prop_rw(
          "urdf_path",
          [](const Robot& robot) -> std::optional<std::string> {
            const std::string& path = robot.getResourceOptions().urdf_path;
            return path.empty() ? std::nullopt : std::optional<std::string>(path);
          },
          [](Robot& robot, const std::optional<std::filesystem::path>& path) {
            yarvel::ResourceOptions resources = robot.getResourceOptions();
            resources.urdf_path = path ? path->string() : std::string();
            robot.setResourceOptions(std::move(resources));
          },
          "The file the robot was read from (absolute), or None: package:// and relative\n"
          "file:// mesh names are found from it by CollisionChecker(robot) and view(robot).")
      .def_prop_rw(
          "package_dirs",
          [](const Robot& robot) { return robot.getResourceOptions().package_dirs; },
          [](Robot& robot, const std::vector<std::filesystem::path>& dirs) {
            yarvel::ResourceOptions resources = robot.getResourceOptions();
            resources.package_dirs.clear();
            for (const auto& dir : dirs) resources.package_dirs.push_back(dir.string());
            robot.setResourceOptions(std::move(resources));
          },
          "The package folders the robot was loaded with (DIR or NAME=DIR, as\n"
          "resolve_resource takes them), searched first for its package:// mesh names.")
      .def_prop_rw(
          "strict_meshes",
          [](const Robot& robot) { return robot.getResourceOptions().strict_meshes; },
          [](Robot& robot, bool strict) {
            yarvel::ResourceOptions resources = robot.getResourceOptions();
            resources.strict_meshes = strict;
            robot.setResourceOptions(std::move(resources));
          },
          "Whether a collision mesh that cannot be found or read is an error (True) or a\n"
          "warning that leaves its link out of collision checks (False, the default).")
      .def("get_joint_names", &independentJointNames,
           "Names of the independent joints (see dof), in order.")
      .def(
          "get_joint_limits",
          [](const Robot& robot) { return toArray(independentJointLimits(robot)); },
          "(dof, 2) array of (lower, upper) per independent joint, as its own limits give\n"
          "them; +/-inf without limits and for continuous joints.")
      .def_static("from_urdf_file", &robotFromUrdfFile,
                  "Parse robot from URDF file\n\n"
                  "Raises RuntimeError \"URDF parse error: ...\" for a missing file or an\n"
                  "invalid description.")
      .def_static("from_urdf_string", &robotFromUrdfString,
                  "Parse robot from URDF string\n\n"
                  "Relative mesh names are resolved against the working directory. Raises\n"
                  "RuntimeError \"URDF parse error: ...\" for an invalid description.")
      .def_static("from_mjcf_file", &robotFromMjcfFile,
                  "Parse robot from an MJCF (MuJoCo) file\n\n"
                  "Bodies become links below the root link \"world\"; includes and mesh files\n"
                  "are resolved against the file's folder. Raises RuntimeError \"MJCF parse\n"
                  "error: ...\" for a missing file or an invalid or unsupported model.")
      .def_static("from_mjcf_string", &robotFromMjcfString,
                  "Parse robot from MJCF (MuJoCo) text\n\n"
                  "Relative include and mesh files are resolved against the working directory.\n"
                  "Raises RuntimeError \"MJCF parse error: ...\" for an invalid or unsupported\n"
                  "model.")
      .def("__repr__", &robotRepr);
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
