// The batch kernels, written once over xsimd's batch type and compiled once per
// instruction set: the including file defines YARVEL_BATCH_ARCH (an xsimd
// architecture) and YARVEL_BATCH_NAMESPACE (a namespace of its own, so that no
// function here is shared between two instruction sets), then includes this.
//
// A block of W configurations (W = lanes of the vector) walks the path
// together: every pose entry is one vector, lane l holding configuration l's
// value. The last block of a range repeats its last configuration in the
// lanes past the end and stores only the lanes in range.

#include <cstddef>
#include <xsimd/xsimd.hpp>

#include "batch/batch_kernels.hpp"

namespace yarvel::batch::YARVEL_BATCH_NAMESPACE {
namespace {

using Vec = xsimd::batch<double, YARVEL_BATCH_ARCH>;
constexpr std::size_t kLanes = Vec::size;
static_assert(kLanes <= kMaxLanes, "scratch space is sized for kMaxLanes");

/// Rotation (row-major) and position of W poses.
struct Poses {
  Vec r[9];
  Vec p[3];
};

void setIdentity(Poses& pose) {
  for (int i = 0; i < 9; ++i) pose.r[i] = Vec(i % 4 == 0 ? 1.0 : 0.0);
  for (auto& entry : pose.p) entry = Vec(0.0);
}

/// R v for a constant vector v.
void rotateConstant(const Poses& pose, const double* v, Vec* out) {
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = xsimd::fma(pose.r[3 * i], Vec(v[0]),
                        xsimd::fma(pose.r[3 * i + 1], Vec(v[1]), pose.r[3 * i + 2] * Vec(v[2])));
  }
}

/// R = R M for a rotation M of one value per lane (row-major).
void multiplyRotation(Poses& pose, const Vec* m) {
  for (std::size_t i = 0; i < 3; ++i) {
    const Vec a = pose.r[3 * i], b = pose.r[3 * i + 1], c = pose.r[3 * i + 2];
    for (std::size_t j = 0; j < 3; ++j) {
      pose.r[3 * i + j] = xsimd::fma(a, m[j], xsimd::fma(b, m[3 + j], c * m[6 + j]));
    }
  }
}

void appendOrigin(Poses& pose, const BatchJoint& joint) {
  if (joint.translates_origin) {
    Vec moved[3];
    rotateConstant(pose, joint.origin_translation, moved);
    for (int i = 0; i < 3; ++i) pose.p[i] += moved[i];
  }
  if (joint.rotates_origin) {
    Vec m[9];
    for (int i = 0; i < 9; ++i) m[i] = Vec(joint.origin_rotation[i]);
    multiplyRotation(pose, m);
  }
}

/// Rotation about +-e_k: only the two columns of the plane of rotation mix,
/// and the column on the axis takes (1 - c) + c, as the general formula has it.
void rotateAboutCoordinateAxis(Poses& pose, const BatchJoint& joint, Vec s, Vec c) {
  static constexpr int kPlane[3][2] = {{1, 2}, {2, 0}, {0, 1}};
  const int k = joint.axis_index;
  const int a = kPlane[k][0], b = kPlane[k][1];
  if (joint.axis_negative) s = -s;
  for (int i = 0; i < 3; ++i) {
    const Vec col_a = pose.r[3 * i + a], col_b = pose.r[3 * i + b];
    pose.r[3 * i + a] = xsimd::fma(col_a, c, col_b * s);
    pose.r[3 * i + b] = xsimd::fms(col_b, c, col_a * s);
  }
  if (k == 2 && !joint.axis_negative) return;
  const Vec on_axis = (Vec(1.0) - c) + c;
  for (int i = 0; i < 3; ++i) pose.r[3 * i + k] *= on_axis;
}

/// Rotation by `angle` about an axis used as stored (a non-unit axis gives a
/// scaled block, as in the single call).
void rotateAboutGeneralAxis(Poses& pose, const double* axis, Vec s, Vec c) {
  const Vec t = Vec(1.0) - c;
  const Vec x(axis[0]), y(axis[1]), z(axis[2]);
  const Vec m[9] = {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,
                    t * x * y + s * z, t * y * y + c,     t * y * z - s * x,
                    t * x * z - s * y, t * y * z + s * x, t * z * z + c};
  multiplyRotation(pose, m);
}

/// The joint's value in each lane: lane l reads configuration
/// min(first + l, last) of the input.
Vec jointValues(const JointInput& input, const BatchJoint& joint, std::size_t first,
                std::size_t last) {
  alignas(64) double lanes[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::size_t k = first + l < last ? first + l : last;
    lanes[l] = input.data[static_cast<std::ptrdiff_t>(k) * input.row_stride +
                          joint.value_index * input.column_stride];
  }
  const Vec q = Vec::load_aligned(lanes);
  return joint.mimics ? xsimd::fma(Vec(joint.multiplier), q, Vec(joint.offset)) : q;
}

void appendMotion(Poses& pose, const BatchJoint& joint, const Vec& value) {
  switch (joint.motion) {
    case Motion::RevoluteAxis: {
      const auto sc = xsimd::sincos(value);
      rotateAboutCoordinateAxis(pose, joint, sc.first, sc.second);
      break;
    }
    case Motion::RevoluteGeneral: {
      const auto sc = xsimd::sincos(value);
      rotateAboutGeneralAxis(pose, joint.axis, sc.first, sc.second);
      break;
    }
    case Motion::Prismatic: {
      const double* a = joint.axis;
      for (std::size_t i = 0; i < 3; ++i) {
        pose.p[i] +=
            (pose.r[3 * i] * a[0] + pose.r[3 * i + 1] * a[1] + pose.r[3 * i + 2] * a[2]) * value;
      }
      break;
    }
    case Motion::None:
      break;
  }
}

/// The joint's axis in the frame reached so far.
void axisInFrame(const Poses& pose, const BatchJoint& joint, Vec* z) {
  if (joint.axis_index >= 0) {
    for (int i = 0; i < 3; ++i) {
      const Vec& entry = pose.r[3 * i + joint.axis_index];
      z[i] = joint.axis_negative ? -entry : entry;
    }
    return;
  }
  rotateConstant(pose, joint.axis, z);
}

/// Walks the whole path for the configurations first .. first + W - 1.
void walk(const ChainData& chain, const JointInput& input, std::size_t first, std::size_t last,
          Poses& pose) {
  setIdentity(pose);
  for (std::size_t i = 0; i < chain.count; ++i) {
    const BatchJoint& joint = chain.joints[i];
    appendOrigin(pose, joint);
    if (joint.value_index >= 0 && joint.motion != Motion::None) {
      appendMotion(pose, joint, jointValues(input, joint, first, last));
    }
  }
}

void storePoses(const Poses& pose, std::size_t first, std::size_t count, const PoseOutput& out) {
  alignas(64) double lanes[12][kLanes];
  for (int i = 0; i < 9; ++i) pose.r[i].store_aligned(lanes[i]);
  for (int i = 0; i < 3; ++i) pose.p[i].store_aligned(lanes[9 + i]);
  for (std::size_t l = 0; l < count; ++l) {
    const auto k = static_cast<std::ptrdiff_t>(first + l);
    double* rotation = out.rotation + k * out.rotation_stride;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        rotation[i * out.rotation_row + j * out.rotation_column] = lanes[3 * i + j][l];
      }
    }
    double* position = out.position + k * out.position_stride;
    for (int i = 0; i < 3; ++i) position[i * out.position_row] = lanes[9 + i][l];
    if (out.bottom_row != nullptr) {
      double* bottom = out.bottom_row + k * out.bottom_stride;
      for (int j = 0; j < 4; ++j) bottom[j * out.bottom_column] = j == 3 ? 1.0 : 0.0;
    }
  }
}

void forwardKinematics(const ChainData& chain, const JointInput& input, std::size_t begin,
                       std::size_t end, const PoseOutput& output) {
  Poses pose;
  for (std::size_t first = begin; first < end; first += kLanes) {
    walk(chain, input, first, end - 1, pose);
    storePoses(pose, first, end - first < kLanes ? end - first : kLanes, output);
  }
}

/// Column k of the Jacobians under construction: rows 0-2 (linear) and 3-5
/// (angular), one vector per entry, in 64-byte aligned scratch space.
struct Columns {
  double* scratch;
  Vec load(std::size_t k, int row) const {
    return Vec::load_aligned(scratch + (6 * k + static_cast<std::size_t>(row)) * kLanes);
  }
  void store(std::size_t k, int row, const Vec& value) const {
    value.store_aligned(scratch + (6 * k + static_cast<std::size_t>(row)) * kLanes);
  }
};

Vec crossEntry(const Vec* a, const Vec* b, int i) {
  const int j = (i + 1) % 3, k = (i + 2) % 3;
  return xsimd::fms(a[j], b[k], a[k] * b[j]);
}

/// The walk of one block for a chain without mimic joints: column k keeps the
/// joint's origin o_k in rows 0-2 and its axis z_k in rows 3-5, and becomes
/// z_k x (end - o_k) (turning) or z_k (sliding) once the end is known.
void walkColumns(const ChainData& chain, const JointInput& input, std::size_t first,
                 std::size_t last, const Columns& columns, Poses& pose) {
  setIdentity(pose);
  for (std::size_t i = 0; i < chain.count; ++i) {
    const BatchJoint& joint = chain.joints[i];
    appendOrigin(pose, joint);
    if (joint.value_index < 0) continue;
    const auto k = static_cast<std::size_t>(joint.value_index);
    Vec z[3];
    axisInFrame(pose, joint, z);
    for (int r = 0; r < 3; ++r) {
      columns.store(k, r, pose.p[r]);
      columns.store(k, 3 + r, z[r]);
    }
    if (joint.motion != Motion::None) {
      appendMotion(pose, joint, jointValues(input, joint, first, last));
    }
  }
  for (std::size_t i = 0; i < chain.count; ++i) {
    const BatchJoint& joint = chain.joints[i];
    if (joint.value_index < 0) continue;
    const auto k = static_cast<std::size_t>(joint.value_index);
    Vec lever[3], z[3], linear[3];
    for (int r = 0; r < 3; ++r) {
      lever[r] = pose.p[r] - columns.load(k, r);
      z[r] = columns.load(k, 3 + r);
    }
    for (int r = 0; r < 3; ++r) {
      if (joint.turns) {
        linear[r] = crossEntry(z, lever, r);
      } else {
        linear[r] = joint.slides ? z[r] : Vec(0.0);
        if (!joint.slides) z[r] = Vec(0.0);
      }
    }
    for (int r = 0; r < 3; ++r) {
      columns.store(k, r, linear[r]);
      columns.store(k, 3 + r, joint.slides ? Vec(0.0) : z[r]);
    }
  }
}

/// The walk of one block for a chain with mimic joints, where several joints
/// add to one column, each times its rate m: m z in rows 3-5 and -m (z x o) in
/// rows 0-2 for turning joints, m z in rows 0-2 for sliding ones; z x end then
/// finishes the linear rows.
void walkColumnsWithMimics(const ChainData& chain, const JointInput& input, std::size_t first,
                           std::size_t last, const Columns& columns, Poses& pose) {
  for (std::size_t k = 0; k < chain.dof; ++k) {
    for (int r = 0; r < 6; ++r) columns.store(k, r, Vec(0.0));
  }
  setIdentity(pose);
  for (std::size_t i = 0; i < chain.count; ++i) {
    const BatchJoint& joint = chain.joints[i];
    appendOrigin(pose, joint);
    if (joint.value_index < 0) continue;
    const auto k = static_cast<std::size_t>(joint.value_index);
    const Vec rate(joint.mimics ? joint.multiplier : 1.0);
    Vec z[3];
    axisInFrame(pose, joint, z);
    if (joint.turns) {
      for (int r = 0; r < 3; ++r) {
        columns.store(k, r, xsimd::fnma(rate, crossEntry(z, pose.p, r), columns.load(k, r)));
        columns.store(k, 3 + r, xsimd::fma(rate, z[r], columns.load(k, 3 + r)));
      }
    } else if (joint.slides) {
      for (int r = 0; r < 3; ++r) {
        columns.store(k, r, xsimd::fma(rate, z[r], columns.load(k, r)));
      }
    }
    if (joint.motion != Motion::None) {
      appendMotion(pose, joint, jointValues(input, joint, first, last));
    }
  }
  for (std::size_t k = 0; k < chain.dof; ++k) {
    Vec angular[3];
    for (int r = 0; r < 3; ++r) angular[r] = columns.load(k, 3 + r);
    for (int r = 0; r < 3; ++r) {
      columns.store(k, r, columns.load(k, r) + crossEntry(angular, pose.p, r));
    }
  }
}

void storeJacobians(const ChainData& chain, const Columns& columns, const Poses& pose,
                    std::size_t first, std::size_t count, const JacobianOutput& out) {
  alignas(64) double lanes[6][kLanes];
  for (std::size_t c = 0; c < chain.dof; ++c) {
    Vec twist[6];
    for (int r = 0; r < 6; ++r) twist[r] = columns.load(c, r);
    if (out.geometric) {
      // R^T times each half of the twist.
      Vec turned[6];
      for (int half = 0; half < 6; half += 3) {
        for (int i = 0; i < 3; ++i) {
          turned[half + i] = xsimd::fma(
              pose.r[i], twist[half],
              xsimd::fma(pose.r[3 + i], twist[half + 1], pose.r[6 + i] * twist[half + 2]));
        }
      }
      for (int r = 0; r < 6; ++r) twist[r] = turned[r];
    }
    for (int r = 0; r < 6; ++r) twist[r].store_aligned(lanes[r]);
    for (std::size_t l = 0; l < count; ++l) {
      double* matrix = out.data + static_cast<std::ptrdiff_t>(first + l) * out.matrix_stride +
                       static_cast<std::ptrdiff_t>(c) * out.column_stride;
      for (int r = 0; r < 6; ++r) matrix[r * out.row_stride] = lanes[r][l];
    }
  }
}

void jacobians(const ChainData& chain, const JointInput& input, std::size_t begin, std::size_t end,
               const JacobianOutput& output, double* scratch) {
  const Columns columns{scratch};
  Poses pose;
  for (std::size_t first = begin; first < end; first += kLanes) {
    if (chain.has_mimics) {
      walkColumnsWithMimics(chain, input, first, end - 1, columns, pose);
    } else {
      walkColumns(chain, input, first, end - 1, columns, pose);
    }
    storeJacobians(chain, columns, pose, first, end - first < kLanes ? end - first : kLanes,
                   output);
  }
}

}  // namespace

const Kernels& kernels() {
  static const Kernels instance{&forwardKinematics, &jacobians, YARVEL_BATCH_ARCH::name()};
  return instance;
}

}  // namespace yarvel::batch::YARVEL_BATCH_NAMESPACE
