#pragma once

// Batch kinematics: computeBatch of a ForwardKinematics or a JacobianCalculator
// answers many joint vectors in one call. Everything this header declares
// lives in the optional library yarvel::batch (CMake option YARVEL_BUILD_BATCH),
// which a program that includes it links beside yarvel::yarvel.
//
// The configurations are laid out structure-of-arrays inside the library, so
// that one SIMD instruction advances several of them through the same joint,
// sines and cosines included; the instruction set (SSE2, AVX2 with FMA) is
// chosen when the program runs. The vectorised sine and cosine and the fused
// multiply-adds may differ from the single-call results in the last bits: every
// entry stays within 1e-14 of compute()'s for joint values of ordinary size.

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/transform.hpp"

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

/// Poses of the end link of `fk` for the N configurations of `joints` (N x DOF),
/// as fk.compute() gives them to within 1e-14; `poses` is resized to N. Throws
/// std::invalid_argument when `joints` does not have DOF columns. Checks no
/// joint limits.
YARVEL_API void computeBatch(const ForwardKinematics& fk, const JointMatrixRef& joints,
                             std::vector<Transform>& poses, const BatchOptions& options = {});

/// computeBatch() into caller arrays: `positions` N x 3 and `rotations`
/// N x 3 x 3 (row-major), both contiguous. Throws std::invalid_argument for a
/// wrong column count or a null array when N > 0.
YARVEL_API void computeBatch(const ForwardKinematics& fk, const JointMatrixView& joints,
                             double* positions, double* rotations,
                             const BatchOptions& options = {});

/// computeBatch() into `matrices`: N contiguous row-major 4 x 4 homogeneous
/// matrices. Same checks.
YARVEL_API void computeBatch(const ForwardKinematics& fk, const JointMatrixView& joints,
                             double* matrices, const BatchOptions& options = {});

/// Jacobians of the end link of `calculator` for the N configurations of
/// `joints` (N x DOF), as calculator.computeInto() gives them to within 1e-14:
/// `jacobians` is resized to 6 x (N * DOF), configuration k's Jacobian being
/// jacobians.middleCols(k * DOF, DOF). Throws std::invalid_argument when
/// `joints` does not have DOF columns, and as compute() when the end link's
/// chain cannot be built. Builds that chain on first use, as compute() does:
/// the calculator must not be used by another thread meanwhile.
YARVEL_API void computeBatch(const JacobianCalculator& calculator, const JointMatrixRef& joints,
                             Eigen::MatrixXd& jacobians, JacobianType type = JacobianType::Analytic,
                             const BatchOptions& options = {});

/// computeBatch() into `jacobians`: N contiguous row-major 6 x DOF matrices.
/// Throws std::invalid_argument for a wrong column count or a null array when
/// N > 0.
YARVEL_API void computeBatch(const JacobianCalculator& calculator, const JointMatrixView& joints,
                             double* jacobians, JacobianType type = JacobianType::Analytic,
                             const BatchOptions& options = {});

/// The instruction set the batch computations use on this processor, as xsimd
/// names it ("fma3+avx2", "sse2", ...): the best one the library was built for,
/// or the baseline when the environment variable YARVEL_SIMD is
/// "baseline" at the first batch call.
YARVEL_API const char* batchInstructionSet();

}  // namespace yarvel
