#pragma once

// Registration functions of the _yarvel module, one per family. module.cpp
// calls them in this order, which is the order the classes appear in the module.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "numpy_arrays.hpp"
#include "yarvel/transform.hpp"

namespace nb = nanobind;

/// Enums, Transform, the model records, Link, Joint and Robot.
void bind_model(nb::module_& m);
/// URDFParser.
void bind_urdf(nb::module_& m);
/// KinematicChain, ForwardKinematics and JacobianCalculator.
void bind_kinematics(nb::module_& m);
/// compute_batch on ForwardKinematics and JacobianCalculator (with yarvel::batch).
void bind_batch(nb::module_& m);
/// SolverConfig, SolverStatus, IKResult, IKSolver and SQPIKSolver.
void bind_sqp(nb::module_& m);
/// RobustIKResult, BatchIKResult and PathIKResult.
void bind_results(nb::module_& m);
/// RobustIKSolver.
void bind_robust(nb::module_& m);
/// AnalyticIKSolver and AllIKSolutions (closed-form IK, every solution of a target).
void bind_analytic(nb::module_& m);
/// FrameTask, PostureTask, TaskIKSolver, DifferentialIK and their results.
void bind_tasks(nb::module_& m);
/// Proximity, DisabledCollision, CollisionQuery, CollisionChecker and the
/// allowed-collision matrix functions (only when the collision component is built).
void bind_collision(nb::module_& m);

/// What a pose given from outside does with a non-finite entry: refused, or
/// passed on to the solvers, which report such a target as not converged.
enum class NonFinitePose { Refuse, Pass };

/// The one rule for poses handed in as matrices (Transform.from_matrix, the
/// solvers' targets, batches and paths): the bottom row is (0, 0, 0, 1) and the
/// rotation block is within 1e-5 of orthonormal (largest entry of |R^T R - I|),
/// which a matrix printed with six decimals or stored as float32 is; it is then
/// replaced by the nearest rotation (one already orthonormal to rounding is kept
/// bit for bit). Throws std::invalid_argument, with `what` in front of the
/// message, for anything else, a reflection (determinant -1) included.
yarvel::Transform transformFromOutside(const Eigen::Matrix4d& matrix, const std::string& what,
                                       NonFinitePose non_finite);

/// Raises ValueError naming the first joint value that is NaN or infinite: the
/// kinematics would carry it silently into every number of the result.
inline void requireFiniteJointValues(const double* values, Eigen::Index size) {
  for (Eigen::Index i = 0; i < size; ++i) {
    if (!std::isfinite(values[i])) {
      throw nb::value_error(("joint values must be finite; entry " + std::to_string(i) + " is " +
                             (std::isnan(values[i]) ? "nan"
                              : values[i] > 0       ? "inf"
                                                    : "-inf"))
                                .c_str());
    }
  }
}

/// `text` in single quotes, as reprs show names.
inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

/// `value` as printf's "%g" writes it with `digits` significant digits: short
/// for ordinary values, and a tiny error stays visible (3e-09, not 0.000000).
inline std::string formatShort(double value, int digits = 6) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

/// `value` as printf's "%f" writes it, whatever its magnitude.
inline std::string formatFixed(double value) {
  const int length = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}

/// The NumPy array nanobind's Eigen conversion gives for `Matrix` (same dtype,
/// shape and memory order, hence the same signature text).
template <typename Matrix>
using ArrayFor = nb::detail::array_for_eigen_t<Matrix>;

/// The values of a joint-vector argument, for the duration of the call. It
/// takes what an `Eigen::VectorXd` argument takes and any one-dimensional
/// array-like NumPy turns into float64 values without changing one (lists and
/// tuples of numbers, as the solvers take them), under the signature text of a
/// VectorXd argument. A float64 NumPy vector with contiguous storage (what callers
/// almost always pass) is read in place, without the DLPack import that costs
/// nanobind's general conversion a few hundred nanoseconds per call; anything
/// else is converted into `converted`, which `values` then views.
struct JointValues {
  Eigen::Map<const Eigen::VectorXd> values{nullptr, 0};
  Eigen::VectorXd converted;
};

/// A joint-vector argument as an owned `Eigen::VectorXd` (see JointValues).
struct JointVector {
  Eigen::VectorXd value;
};

/// An array argument of the module's own functions (not of the classes whose
/// arguments take NumPy arrays only): anything NumPy turns into a float64 array
/// without changing a value -- arrays of any real dtype, nested lists and tuples
/// -- held C-contiguous for the duration of the call (see
/// contiguousFloat64Array). Signature text "numpy.typing.ArrayLike".
struct Float64Array {
  nb::object array;  ///< owns `data`
  const double* data = nullptr;
  int ndim = 0;
  std::size_t shape[3] = {0, 0, 0};

  /// The shape as Python prints it: "(4, 4)", "(3,)".
  std::string shapeText() const {
    std::string text = "(";
    for (int i = 0; i < ndim; ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    return text + (ndim == 1 ? ",)" : ")");
  }
};

/// A joint-vector argument that may be left out (None: empty, the solver's own
/// start) or given as any one-dimensional array-like.
struct OptionalJointValues {
  Eigen::Map<const Eigen::VectorXd> values{nullptr, 0};
  nb::object array;  ///< owns the values when they had to be converted
};

/// A target pose: a Transform, or its 4x4 homogeneous matrix as an array-like.
/// The matrix is taken as it is; transformFromOutside checks it.
struct PoseArgument {
  Eigen::Matrix4d matrix;
};

/// A PoseArgument that also takes numeric arrays of another shape, so that the
/// call can refuse them with a ValueError that names the shape (a caster can
/// only refuse with nanobind's TypeError). See poseFromArgument.
struct ShapedPoseArgument : PoseArgument {
  std::string wrong_shape;  ///< the shape of an array that is not 4 x 4, else empty
};

/// The pose `argument` holds, checked as transformFromOutside does; throws
/// std::invalid_argument, with `what` in front, for an array that is not 4 x 4.
yarvel::Transform poseFromArgument(const ShapedPoseArgument& argument, const std::string& what,
                                   NonFinitePose non_finite);

/// A NumPy array made by this module, handed to Python as it is, under the
/// signature text of the nanobind array type `Array`.
template <typename Array>
struct NewArray {
  nb::object array;
};

/// `array` (a new reference, or null with a Python error set) as a result.
template <typename Array>
NewArray<Array> takeArray(PyObject* array) {
  if (array == nullptr) throw nb::python_error();
  return {nb::steal(array)};
}

/// A copy of `value` in a new NumPy array that owns its memory, with the
/// dtype, shape, memory order and signature text that nanobind's conversion
/// of `Matrix` gives, at the cost of one allocation and one copy.
template <typename Matrix>
NewArray<ArrayFor<Matrix>> copyToArray(const Matrix& value) {
  static_assert(std::is_same_v<typename Matrix::Scalar, double>, "float64 arrays only");
  const std::size_t shape[2] = {static_cast<std::size_t>(value.rows()),
                                static_cast<std::size_t>(value.cols())};
  const std::size_t vector_shape[1] = {static_cast<std::size_t>(value.size())};
  double* data = nullptr;
  auto result = takeArray<ArrayFor<Matrix>>(
      Matrix::IsVectorAtCompileTime ? newFloat64Array(1, vector_shape, false, data)
                                    : newFloat64Array(2, shape, !Matrix::IsRowMajor, data));
  Eigen::Map<typename Matrix::PlainObject>(data, value.rows(), value.cols()) = value;
  return result;
}

/// Hands a vector or matrix result to Python as a new NumPy array with the
/// dtype, shape, memory order and signature text of nanobind's conversion of
/// it. A float64 value is copied into an array made by NumPy itself (the
/// cheapest way here: nanobind's own conversion of a small Eigen result goes
/// through numpy.copy(), about a microsecond per call); any other scalar type
/// moves to the heap and an array over it owns it through a capsule.
template <typename Matrix>
auto toArray(Matrix&& value) {
  using Plain = std::decay_t<Matrix>;
  if constexpr (std::is_same_v<typename Plain::Scalar, double>) {
    return copyToArray(value);
  } else {
    auto heap_value = std::make_unique<Plain>(std::forward<Matrix>(value));
    nb::capsule owner(heap_value.get(),
                      [](void* pointer) noexcept { delete static_cast<Plain*>(pointer); });
    Plain* owned = heap_value.release();  // the capsule deletes it from now on
    if constexpr (Plain::IsVectorAtCompileTime) {
      const std::size_t shape[1] = {static_cast<std::size_t>(owned->size())};
      return ArrayFor<Plain>(owned->data(), 1, shape, owner);
    } else {
      const std::size_t shape[2] = {static_cast<std::size_t>(owned->rows()),
                                    static_cast<std::size_t>(owned->cols())};
      const std::int64_t strides[2] = {1, static_cast<std::int64_t>(owned->rows())};
      return ArrayFor<Plain>(owned->data(), 2, shape, owner, strides);
    }
  }
}

namespace nanobind::detail {

template <>
struct type_caster<JointValues> {
  using VectorCaster = make_caster<Eigen::VectorXd>;
  NB_TYPE_CASTER(JointValues, VectorCaster::Name)

  // The flags type differs between nanobind releases.
  template <typename Flags>
  bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
    std::size_t size = 0;
    if (const double* data = contiguousFloat64Vector(src.ptr(), size)) {
      // The caller's array outlives the call, so its memory can be read in place.
      new (&value.values) Eigen::Map<const Eigen::VectorXd>(data, static_cast<Eigen::Index>(size));
      return true;
    }
    VectorCaster general;
    if (general.from_python(src, flags, cleanup)) {
      value.converted = std::move(general.value);
    } else if (!fromArrayLike(src)) {
      return false;
    }
    new (&value.values)
        Eigen::Map<const Eigen::VectorXd>(value.converted.data(), value.converted.size());
    return true;
  }

  // A nested sequence or other array-like that NumPy reads as one float64 vector.
  bool fromArrayLike(handle src) noexcept {
    // NumPy reads None as NaN and a string as the number it spells: neither is a vector here.
    if (src.is_none() || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) return false;
    const double* data = nullptr;
    int ndim = 0;
    std::size_t shape[3] = {0, 0, 0};
    PyObject* array = contiguousFloat64Array(src.ptr(), data, ndim, shape);
    if (array == nullptr) return false;
    const object owner = steal(array);
    if (ndim != 1) return false;
    value.converted = Eigen::Map<const Eigen::VectorXd>(data, static_cast<Eigen::Index>(shape[0]));
    return true;
  }
};

template <>
struct type_caster<JointVector> {
  using ValuesCaster = make_caster<JointValues>;
  NB_TYPE_CASTER(JointVector, ValuesCaster::Name)

  template <typename Flags>
  bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
    ValuesCaster values;
    if (!values.from_python(src, flags, cleanup)) return false;
    JointValues& joints = values.value;
    if (joints.values.data() == joints.converted.data()) {
      value.value = std::move(joints.converted);  // converted the general way: no second copy
    } else {
      value.value = joints.values;
    }
    return true;
  }
};

template <>
struct type_caster<Float64Array> {
  NB_TYPE_CASTER(Float64Array, const_name("numpy.typing.ArrayLike"))

  template <typename Flags>
  bool from_python(handle src, Flags, cleanup_list*) noexcept {
    // NumPy reads None as NaN and a string as the number it spells: neither is an array here.
    if (src.is_none() || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) return false;
    PyObject* array = contiguousFloat64Array(src.ptr(), value.data, value.ndim, value.shape);
    if (array == nullptr) return false;
    value.array = steal(array);
    return true;
  }
};

template <>
struct type_caster<OptionalJointValues> {
  NB_TYPE_CASTER(OptionalJointValues, const_name("numpy.typing.ArrayLike"))

  template <typename Flags>
  bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
    if (src.is_none()) return true;  // empty: the solver's own start
    std::size_t size = 0;
    if (const double* data = contiguousFloat64Vector(src.ptr(), size)) {
      new (&value.values) Eigen::Map<const Eigen::VectorXd>(data, static_cast<Eigen::Index>(size));
      return true;
    }
    make_caster<Float64Array> general;
    if (!general.from_python(src, flags, cleanup) || general.value.ndim != 1) return false;
    value.array = std::move(general.value.array);
    new (&value.values) Eigen::Map<const Eigen::VectorXd>(
        general.value.data, static_cast<Eigen::Index>(general.value.shape[0]));
    return true;
  }
};

template <>
struct type_caster<PoseArgument> {
  using TransformCaster = make_caster<yarvel::Transform>;
  NB_TYPE_CASTER(PoseArgument, TransformCaster::Name + const_name(" | numpy.typing.ArrayLike"))

  template <typename Flags>
  bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
    TransformCaster transform;
    if (transform.from_python(src, flags, cleanup)) {
      value.matrix = transform.operator yarvel::Transform&().asMatrix();
      return true;
    }
    make_caster<Float64Array> general;
    if (!general.from_python(src, flags, cleanup)) return false;
    const Float64Array& array = general.value;
    if (array.ndim != 2 || array.shape[0] != 4 || array.shape[1] != 4) return false;
    value.matrix = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(array.data);
    return true;
  }
};

template <>
struct type_caster<ShapedPoseArgument> {
  NB_TYPE_CASTER(ShapedPoseArgument, make_caster<PoseArgument>::Name)

  template <typename Flags>
  bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
    make_caster<PoseArgument> pose;
    if (pose.from_python(src, flags, cleanup)) {
      value.matrix = pose.value.matrix;
      return true;
    }
    make_caster<Float64Array> general;
    if (!general.from_python(src, flags, cleanup)) return false;
    value.wrong_shape = general.value.shapeText();
    return true;
  }
};

template <typename Array>
struct type_caster<NewArray<Array>> {
  NB_TYPE_CASTER(NewArray<Array>, make_caster<Array>::Name)

  static handle from_cpp(const NewArray<Array>& result, rv_policy, cleanup_list*) noexcept {
    return result.array.inc_ref();
  }
};

}  // namespace nanobind::detail
