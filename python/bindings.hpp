#pragma once

// Registration functions of the _yarvel module, one per family. module.cpp
// calls them in this order, which is the order the classes appear in the module.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace nb = nanobind;

/// Enums, Transform, the model records, Link, Joint and Robot.
void bind_model(nb::module_& m);
/// URDFParser.
void bind_urdf(nb::module_& m);
/// KinematicChain, ForwardKinematics and JacobianCalculator.
void bind_kinematics(nb::module_& m);
/// SolverConfig, SolverStatus, IKResult, IKSolver, SQPIKSolver, RobustIKSolver and its results.
void bind_ik(nb::module_& m);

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

/// Hands a vector or matrix result to Python as a new NumPy array without
/// copying its elements: the value moves to the heap and the array alone owns
/// it. nanobind's own conversion of a small Eigen result copies it through
/// numpy.copy(), which costs about a microsecond per call.
template <typename Matrix>
ArrayFor<std::decay_t<Matrix>> toArray(Matrix&& value) {
  using Plain = std::decay_t<Matrix>;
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
