#pragma once

// Batch kinematics: ForwardKinematics::computeBatch and
// JacobianCalculator::computeBatch, declared with their classes, answer many
// joint vectors in one call. They live in the optional library yarvel::batch
// (CMake option YARVEL_BUILD_BATCH), which a program links beside yarvel::yarvel
// to use them.
//
// The configurations are laid out structure-of-arrays inside the library, so
// that one SIMD instruction advances several of them through the same joint,
// sines and cosines included; the instruction set (SSE2, AVX2 with FMA) is
// chosen when the program runs. The vectorised sine and cosine and the fused
// multiply-adds may differ from the single-call results in the last bits: every
// entry stays within 1e-14 of compute()'s for joint values of ordinary size.

#include <Eigen/Core>
#include <cstddef>

#include "yarvel/export.hpp"

namespace yarvel {

/// Settings of a batch computation.
struct BatchOptions {
  /// Threads to share the batch among: 0 for one per core
  /// (std::thread::hardware_concurrency). A batch is split only into parts of a
  /// few thousand configurations, so a small one runs on the calling thread.
  unsigned threads = 0;
};

/// Joint vectors of a batch as an N x DOF matrix, one configuration per row, of
/// any storage order and strides (a row-major matrix is copied to be viewed).
using JointMatrixRef =
    Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

/// Joint vectors of a batch in caller memory: value j of configuration k is
/// data[k * row_stride + j * column_stride] (strides in elements, any sign).
struct JointMatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;     ///< configurations
  std::size_t columns = 0;  ///< values per configuration: must be the chain's DOF
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t column_stride = 1;
};

/// The instruction set the batch computations use on this processor, as xsimd
/// names it ("fma3+avx2", "sse2", ...): the best one the library was built for,
/// or the baseline when the environment variable YARVEL_SIMD is
/// "baseline" at the first batch call. Defined in yarvel::batch.
YARVEL_API const char* batchInstructionSet();

}  // namespace yarvel
