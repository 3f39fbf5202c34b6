// computeBatch of a ForwardKinematics or a JacobianCalculator: checks,
// the chain's joints flattened for the kernels, the split of a batch among
// threads, and the choice of kernels for this processor.

#include "yarvel/batch_kinematics.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_kernels.hpp"
#include "kinematics/joint_snapshot.hpp"
#include "kinematics/simd_dispatch.hpp"
#include "parallel/thread_pool.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"

namespace yarvel {
namespace batch {

const Kernels& bestKernels() {
  static const Kernels& best = detail::bestKernels(baselineKernels(), avx2Kernels());
  return best;
}

#ifndef YARVEL_BATCH_AVX2
const Kernels* avx2Kernels() { return nullptr; }
#endif

}  // namespace batch

const char* batchInstructionSet() { return batch::bestKernels().name; }

namespace {

using batch::BatchJoint;
using batch::ChainData;
using batch::JointInput;
using batch::Motion;

// Configurations per thread below which another thread costs more than it
// saves (starting one takes tens of microseconds; a pose a few tens of ns).
constexpr std::size_t kMinimumPerThread = 4096;
// Configurations the threads take at a time: whole blocks of the widest
// vector, so that only the batch's last chunk has a partial block, and enough
// of them that taking one costs nothing next to computing it.
constexpr std::size_t kRowsPerChunk = 128 * batch::kMaxLanes;

batch::BatchJoint flatten(const detail::JointSnapshot& snapshot) {
  BatchJoint joint;
  const bool turns = snapshot.type == JointType::Revolute || snapshot.type == JointType::Continuous;
  joint.turns = turns;
  joint.slides = snapshot.type == JointType::Prismatic;
  if (snapshot.value_index >= 0) {
    if (turns) {
      joint.motion = snapshot.axis_index >= 0 ? Motion::RevoluteAxis : Motion::RevoluteGeneral;
    } else if (joint.slides) {
      joint.motion = Motion::Prismatic;
    }
  }
  joint.rotates_origin = snapshot.rotates_origin;
  joint.translates_origin = snapshot.translates_origin;
  joint.axis_index = snapshot.axis_index;
  joint.axis_negative = snapshot.axis_negative;
  joint.value_index = snapshot.value_index;
  joint.mimics = snapshot.mimics;
  joint.multiplier = snapshot.multiplier;
  joint.offset = snapshot.offset;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) joint.origin_rotation[3 * i + j] = snapshot.origin_rotation(i, j);
    joint.origin_translation[i] = snapshot.origin_translation[i];
    joint.axis[i] = snapshot.axis[i];
  }
  return joint;
}

std::vector<BatchJoint> flatten(const std::vector<detail::JointSnapshot>& snapshots) {
  std::vector<BatchJoint> joints;
  joints.reserve(snapshots.size());
  for (const auto& snapshot : snapshots) joints.push_back(flatten(snapshot));
  return joints;
}

void requireShape(const JointMatrixView& joints, std::size_t dof) {
  if (joints.columns != dof) {
    throw std::invalid_argument("Joint matrix has " + std::to_string(joints.columns) +
                                " columns, expected the chain's " + std::to_string(dof) +
                                " joints");
  }
  if (joints.rows > 0 && dof > 0 && joints.data == nullptr) {
    throw std::invalid_argument("Joint matrix data is null");
  }
}

void requireOutput(const void* array, std::size_t rows, const char* what) {
  if (rows > 0 && array == nullptr) {
    throw std::invalid_argument(std::string("Batch output array '") + what + "' is null");
  }
}

JointMatrixView viewOf(const JointMatrixRef& joints) {
  return {joints.data(), static_cast<std::size_t>(joints.rows()),
          static_cast<std::size_t>(joints.cols()), joints.innerStride(), joints.outerStride()};
}

JointInput inputOf(const JointMatrixView& joints) {
  return {joints.data, joints.row_stride, joints.column_stride};
}

unsigned threadCount(std::size_t rows, const BatchOptions& options) {
  unsigned wanted = options.threads;
  if (wanted == 0) wanted = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t useful = std::max<std::size_t>(1, rows / kMinimumPerThread);
  return static_cast<unsigned>(std::min<std::size_t>(wanted, useful));
}

// Runs work(begin, end, scratch) over the rows [0, rows) in chunks shared
// among the threads (one chunk on one thread); make_scratch() is called once
// per thread, for the scratch its chunks share.
template <typename MakeScratch, typename Work>
void runInChunks(std::size_t rows, const BatchOptions& options, const MakeScratch& make_scratch,
                 const Work& work) {
  const unsigned threads = threadCount(rows, options);
  detail::runOnThreads(rows, threads > 1 ? kRowsPerChunk : rows, threads,
                       [&](detail::RowCounter& counter) {
                         auto scratch = make_scratch();
                         std::size_t begin = 0;
                         std::size_t end = 0;
                         while (counter.next(begin, end)) work(begin, end, scratch);
                       });
}

// Homogeneous 4 x 4 matrices, one after the other, of either storage order.
batch::PoseOutput homogeneousOutput(double* matrices, bool row_major) {
  const std::ptrdiff_t along_row = row_major ? 1 : 4, along_column = row_major ? 4 : 1;
  batch::PoseOutput output;
  output.rotation = matrices;
  output.position = matrices == nullptr ? nullptr : matrices + 3 * along_row;
  output.bottom_row = matrices == nullptr ? nullptr : matrices + 3 * along_column;
  output.rotation_stride = output.position_stride = output.bottom_stride = 16;
  output.rotation_row = output.position_row = along_column;
  output.rotation_column = output.bottom_column = along_row;
  return output;
}

void runForward(const std::vector<detail::JointSnapshot>& snapshots, std::size_t dof,
                const JointMatrixView& joints, const batch::PoseOutput& output,
                const BatchOptions& options) {
  requireShape(joints, dof);
  if (joints.rows == 0) return;
  const std::vector<BatchJoint> flat = flatten(snapshots);
  const ChainData chain{flat.data(), flat.size(), dof, false};
  const JointInput input = inputOf(joints);
  const batch::Kernels& kernels = batch::bestKernels();
  runInChunks(
      joints.rows, options, [] { return 0; },
      [&](std::size_t begin, std::size_t end, int) {
        kernels.forward(chain, input, begin, end, output);
      });
}

// The kernels' Jacobians of the chain of `snapshots` into `output` (its kind
// set from `type`).
void runJacobians(const std::vector<detail::JointSnapshot>& snapshots, bool has_mimics,
                  std::size_t dof, const JointMatrixView& joints, batch::JacobianOutput output,
                  JacobianType type, const BatchOptions& options) {
  requireShape(joints, dof);
  if (type != JacobianType::Analytic && type != JacobianType::Geometric) {
    throw std::invalid_argument("Unknown Jacobian type " + std::to_string(static_cast<int>(type)));
  }
  if (joints.rows == 0 || dof == 0) return;
  output.geometric = type == JacobianType::Geometric;
  const std::vector<BatchJoint> flat = flatten(snapshots);
  const ChainData chain_data{flat.data(), flat.size(), dof, has_mimics};
  const JointInput input = inputOf(joints);
  const batch::Kernels& kernels = batch::bestKernels();
  // Scratch for one block's columns, per thread, aligned for the widest vector.
  const auto make_scratch = [dof] { return std::vector<double>(6 * dof * batch::kMaxLanes + 8); };
  runInChunks(joints.rows, options, make_scratch,
              [&](std::size_t begin, std::size_t end, std::vector<double>& scratch) {
                auto address = reinterpret_cast<std::uintptr_t>(scratch.data());
                double* aligned = scratch.data() + (64 - address % 64) % 64 / sizeof(double);
                kernels.jacobian(chain_data, input, begin, end, output, aligned);
              });
}

}  // namespace

namespace detail {

// The private parts of the kinematics classes that the batch computations read.
struct BatchAccess {
  static const std::vector<JointSnapshot>& snapshot(const KinematicChain& chain) {
    return chain.snapshot_;
  }
  static bool hasMimics(const KinematicChain& chain) { return chain.has_mimics_; }
};

}  // namespace detail

namespace {

using detail::BatchAccess;

void runForward(const ForwardKinematics& fk, const JointMatrixView& joints,
                const batch::PoseOutput& output, const BatchOptions& options) {
  const KinematicChain& chain = fk.getChain();
  runForward(BatchAccess::snapshot(chain), chain.getNumJoints(), joints, output, options);
}

void runJacobians(const JacobianCalculator& calculator, const JointMatrixView& joints,
                  double* jacobians, bool row_major, JacobianType type,
                  const BatchOptions& options) {
  const KinematicChain& chain = calculator.ensureChain(calculator.getEndLink());
  const std::size_t dof = chain.getNumJoints();
  requireShape(joints, dof);
  requireOutput(jacobians, joints.rows * dof, "jacobians");
  const auto columns = static_cast<std::ptrdiff_t>(dof);
  // Row-major: each 6 x DOF matrix after the other; else the columns of one 6 x (N * DOF) matrix.
  const batch::JacobianOutput output =
      row_major ? batch::JacobianOutput{jacobians, 6 * columns, columns, 1, false}
                : batch::JacobianOutput{jacobians, 6 * columns, 1, 6, false};
  runJacobians(BatchAccess::snapshot(chain), BatchAccess::hasMimics(chain), dof, joints, output,
               type, options);
}

}  // namespace

void computeBatch(const ForwardKinematics& fk, const JointMatrixView& joints, double* positions,
                  double* rotations, const BatchOptions& options) {
  requireOutput(positions, joints.rows, "positions");
  requireOutput(rotations, joints.rows, "rotations");
  batch::PoseOutput output;
  output.position = positions;
  output.rotation = rotations;
  runForward(fk, joints, output, options);
}

void computeBatch(const ForwardKinematics& fk, const JointMatrixView& joints, double* matrices,
                  const BatchOptions& options) {
  requireOutput(matrices, joints.rows, "matrices");
  runForward(fk, joints, homogeneousOutput(matrices, true), options);
}

void computeBatch(const ForwardKinematics& fk, const JointMatrixRef& joints,
                  std::vector<Transform>& poses, const BatchOptions& options) {
  const JointMatrixView view = viewOf(joints);
  requireShape(view, fk.getNumJoints());
  // Column-major 4 x 4 matrices, the storage of an Isometry3d.
  std::vector<Eigen::Matrix4d> matrices(view.rows);
  double* data = matrices.empty() ? nullptr : matrices.front().data();
  runForward(fk, view, homogeneousOutput(data, false), options);
  poses.resize(view.rows);
  for (std::size_t k = 0; k < view.rows; ++k) {
    poses[k] = Transform(Eigen::Isometry3d(matrices[k]));
  }
}

void computeBatch(const JacobianCalculator& calculator, const JointMatrixView& joints,
                  double* jacobians, JacobianType type, const BatchOptions& options) {
  runJacobians(calculator, joints, jacobians, true, type, options);
}

void computeBatch(const JacobianCalculator& calculator, const JointMatrixRef& joints,
                  Eigen::MatrixXd& jacobians, JacobianType type, const BatchOptions& options) {
  const JointMatrixView view = viewOf(joints);
  const std::size_t dof = calculator.ensureChain(calculator.getEndLink()).getNumJoints();
  requireShape(view, dof);
  jacobians.resize(6, static_cast<Eigen::Index>(view.rows * dof));
  runJacobians(calculator, view, jacobians.data(), false, type, options);
}

}  // namespace yarvel
