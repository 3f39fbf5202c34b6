// ForwardKinematics.compute_batch and JacobianCalculator.compute_batch, from the
// optional yarvel::batch library: added to the classes bind_kinematics made.
// The joint matrix is read where it lies (any strides) when it is a float64
// NumPy array, the results are written straight into new NumPy arrays, and the
// GIL is released while the batch runs.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "yarvel/batch_kinematics.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"

using namespace yarvel;

namespace {

/// The joint-matrix argument: a float64 NumPy array viewed in place, or
/// anything else NumPy turns into a float64 array (copied, C-contiguous).
struct JointMatrix {
  nb::object owner;  ///< keeps the values alive for the call
  JointMatrixView view;
  int ndim = 0;
  std::string shape_text;
};

}  // namespace

namespace nanobind::detail {
template <>
struct type_caster<JointMatrix> {
  NB_TYPE_CASTER(JointMatrix, const_name("numpy.typing.ArrayLike"))

  template <typename Flags>
  bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
    using Strided = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
    Strided strided;
    if (nb::try_cast(src, strided, false)) {
      value.owner = borrow(src);
      value.view = {strided.data(), strided.shape(0), strided.shape(1), strided.stride(0),
                    strided.stride(1)};
      value.ndim = 2;
      return true;
    }
    make_caster<Float64Array> general;
    if (!general.from_python(src, flags, cleanup)) return false;
    const Float64Array& array = general.value;
    value.owner = array.array;
    value.ndim = array.ndim;
    value.shape_text = array.shapeText();
    if (array.ndim == 2) {
      value.view = {array.data, array.shape[0], array.shape[1],
                    static_cast<std::ptrdiff_t>(array.shape[1]), 1};
    }
    return true;
  }
};
}  // namespace nanobind::detail

namespace {

using PoseStack = nb::ndarray<nb::numpy, double, nb::shape<-1, 4, 4>, nb::c_contig>;
using JacobianStack = nb::ndarray<nb::numpy, double, nb::shape<-1, 6, -1>, nb::c_contig>;

void requireMatrix(const JointMatrix& joints, std::size_t dof) {
  if (joints.ndim != 2) {
    throw std::invalid_argument("joint_matrix must be 2-D with shape (N, " + std::to_string(dof) +
                                "), got shape " + joints.shape_text);
  }
  if (joints.view.columns != dof) {
    throw std::invalid_argument("joint_matrix must have shape (N, " + std::to_string(dof) +
                                "), got (" + std::to_string(joints.view.rows) + ", " +
                                std::to_string(joints.view.columns) + ")");
  }
}

BatchOptions optionsFor(int threads) {
  if (threads < 0) throw std::invalid_argument("threads must be 0 (all cores) or more");
  return BatchOptions{static_cast<unsigned>(threads)};
}

NewArray<PoseStack> poseBatch(const ForwardKinematics& fk, const JointMatrix& joints, int threads) {
  requireMatrix(joints, fk.getNumJoints());
  const BatchOptions options = optionsFor(threads);
  const std::size_t shape[3] = {joints.view.rows, 4, 4};
  double* data = nullptr;
  auto result = takeArray<PoseStack>(newFloat64Array(3, shape, false, data));
  nb::gil_scoped_release release;
  computeBatch(fk, joints.view, data, options);
  return result;
}

NewArray<JacobianStack> jacobianBatch(const JacobianCalculator& calculator,
                                      const JointMatrix& joints, JacobianType type, int threads) {
  const std::size_t dof = calculator.ensureChain(calculator.getEndLink()).getNumJoints();
  requireMatrix(joints, dof);
  const BatchOptions options = optionsFor(threads);
  // An empty batch, under the GIL, settles the calculator's lazily built end
  // chain, so that calls from several Python threads only read it afterwards.
  computeBatch(calculator, JointMatrixView{nullptr, 0, dof, 0, 1}, nullptr, type);
  const std::size_t shape[3] = {joints.view.rows, 6, dof};
  double* data = nullptr;
  auto result = takeArray<JacobianStack>(newFloat64Array(3, shape, false, data));
  nb::gil_scoped_release release;
  computeBatch(calculator, joints.view, data, type, options);
  return result;
}

}  // namespace

void bind_batch(nb::module_& m) {
  nb::handle fk_class = nb::type<ForwardKinematics>();
  nb::setattr(
      fk_class, "compute_batch",
      nb::cpp_function(&poseBatch, nb::scope(fk_class), nb::name("compute_batch"), nb::is_method(),
                       nb::arg("joint_matrix"), nb::arg("threads") = 0,
                       "End poses of N configurations, one per row of the (N, DOF) joint_matrix, "
                       "as an (N, 4, 4) array of homogeneous matrices: compute() of each row to "
                       "within 1e-14 (vectorised sine and cosine may differ in the last bits). "
                       "Checks no joint limits. threads: 0 for one per core; a batch of a few "
                       "thousand rows or fewer runs on one. Releases the GIL."));
  nb::handle jacobian_class = nb::type<JacobianCalculator>();
  nb::setattr(jacobian_class, "compute_batch",
              nb::cpp_function(&jacobianBatch, nb::scope(jacobian_class), nb::name("compute_batch"),
                               nb::is_method(), nb::arg("joint_matrix"),
                               nb::arg("type") = JacobianType::Analytic, nb::arg("threads") = 0,
                               "Jacobians of the end link for N configurations, one per row of the "
                               "(N, DOF) joint_matrix, as an (N, 6, DOF) array: compute() of each "
                               "row to within 1e-14. threads: 0 for one per core. Releases the "
                               "GIL."));
  m.attr("_batch_instruction_set") = batchInstructionSet();
}
