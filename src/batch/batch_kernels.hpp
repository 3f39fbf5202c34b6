#pragma once

// The interface between the batch entry points (batch_kinematics.cpp, built for
// the baseline instruction set) and the SIMD kernels, built once per
// instruction set. Only plain data crosses it: a kernel translation unit is
// compiled with flags such as -mavx2, and an inline function it shared with the
// rest of the library (an Eigen or standard-library one) could be emitted with
// those instructions and picked by the linker for baseline callers too.

#include <cstddef>

namespace yarvel::batch {

/// How a joint moves, for the kernels.
enum class Motion : int {
  None,             ///< fixed, undriven, or a type moved as the identity
  RevoluteAxis,     ///< about +-e_k (axis_index, axis_negative)
  RevoluteGeneral,  ///< about `axis`, used as stored
  Prismatic,        ///< along `axis`, used as stored
};

/// One joint of the chain's path, flattened from its snapshot.
struct BatchJoint {
  Motion motion = Motion::None;
  /// What the Jacobian makes of the joint: a turning joint (revolute,
  /// continuous), a sliding one, or none of them (a zero column).
  bool turns = false;
  bool slides = false;
  bool rotates_origin = false;
  bool translates_origin = false;
  int axis_index = -1;
  bool axis_negative = false;
  int value_index = -1;  ///< slot of the joint vector, -1 for an undriven joint
  bool mimics = false;
  double multiplier = 1.0;
  double offset = 0.0;
  double origin_rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  ///< row-major
  double origin_translation[3] = {0, 0, 0};
  double axis[3] = {0, 0, 1};
};

struct ChainData {
  const BatchJoint* joints = nullptr;
  std::size_t count = 0;
  std::size_t dof = 0;
  bool has_mimics = false;
};

struct JointInput {
  const double* data = nullptr;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t column_stride = 1;
};

/// Entry (r, c) of pose k's rotation at rotation[k * rotation_stride + r *
/// rotation_row + c * rotation_column], entry r of its position at position[k *
/// position_stride + r * position_row]; with `bottom_row`, (0, 0, 0, 1) at
/// bottom_row[k * bottom_stride + c * bottom_column].
struct PoseOutput {
  double* rotation = nullptr;
  double* position = nullptr;
  double* bottom_row = nullptr;
  std::ptrdiff_t rotation_stride = 9;
  std::ptrdiff_t rotation_row = 3;
  std::ptrdiff_t rotation_column = 1;
  std::ptrdiff_t position_stride = 3;
  std::ptrdiff_t position_row = 1;
  std::ptrdiff_t bottom_stride = 0;
  std::ptrdiff_t bottom_column = 1;
};

/// Entry (r, c) of configuration k's Jacobian at data[k * matrix_stride + r *
/// row_stride + c * column_stride].
struct JacobianOutput {
  double* data = nullptr;
  std::ptrdiff_t matrix_stride = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t column_stride = 1;
  bool geometric = false;
};

/// Widest vector the kernels use, in doubles (AVX-512).
constexpr std::size_t kMaxLanes = 8;

/// The kernels of one instruction set: configurations [begin, end) of `input`.
struct Kernels {
  void (*forward)(const ChainData& chain, const JointInput& input, std::size_t begin,
                  std::size_t end, const PoseOutput& output);
  void (*jacobian)(const ChainData& chain, const JointInput& input, std::size_t begin,
                   std::size_t end, const JacobianOutput& output,
                   double* scratch);  ///< 6 * dof * kMaxLanes doubles, 64-byte aligned
  const char* name;
};

/// The kernels for the baseline instruction set, and for AVX2 with FMA where
/// the library was built for x86-64 (null elsewhere).
const Kernels& baselineKernels();
const Kernels* avx2Kernels();

/// The best kernels this processor runs, chosen once.
const Kernels& bestKernels();

}  // namespace yarvel::batch
