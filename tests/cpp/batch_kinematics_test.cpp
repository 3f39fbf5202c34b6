// Batch kinematics (yarvel::batch) against the single calls: every bundled arm
// and a fixture with every kind of joint the kernels treat apart, batch sizes
// around the vector width, strided input, threads. The test runs once more with
// YARVEL_SIMD=baseline (see CMakeLists.txt), so that both kernel builds
// are checked on a machine that has AVX2.

#include "yarvel/batch_kinematics.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <Eigen/Core>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/batch_kernels.hpp"
#include "support/example_robots.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr double kTolerance = 1e-14;

// Every kind of joint the kernels treat apart: origins with and without a
// rotation, axes +-e_k and general ones (one not of unit length), a prismatic
// joint, a continuous one, fixed joints in the middle and at the end, a mimic of
// a path joint and a mimic of a joint off the path (which gets a slot), one with
// a negative multiplier, and a floating joint, which moves as the identity.
constexpr const char* kMixedJoints = R"(<robot name="mixed">
  <link name="base"/><link name="a"/><link name="b"/><link name="c"/><link name="d"/>
  <link name="e"/><link name="f"/><link name="g"/><link name="h"/><link name="i"/>
  <link name="tool"/><link name="side"/>
  <joint name="ja" type="revolute"><parent link="base"/><child link="a"/>
    <origin xyz="0 0 0.3"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="jb" type="revolute"><parent link="a"/><child link="b"/>
    <origin xyz="0.1 0 0.2" rpy="1.5707963267948966 0 0.3"/><axis xyz="0 -1 0"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="jc" type="prismatic"><parent link="b"/><child link="c"/>
    <origin xyz="0 0.2 0" rpy="0.1 0.2 0.3"/><axis xyz="0.6 0 0.8"/>
    <limit lower="-0.5" upper="0.5" effort="1" velocity="1"/></joint>
  <joint name="jd" type="continuous"><parent link="c"/><child link="d"/>
    <origin xyz="0 0 0.25"/><axis xyz="1 1 0.5"/></joint>
  <joint name="je" type="fixed"><parent link="d"/><child link="e"/>
    <origin xyz="0.05 0 0" rpy="0 0.4 0"/></joint>
  <joint name="jf" type="revolute"><parent link="e"/><child link="f"/>
    <origin xyz="0 0 0.1"/><axis xyz="-1 0 0"/><limit lower="-3" upper="3" effort="1" velocity="1"/>
    <mimic joint="ja" multiplier="-0.5" offset="0.2"/></joint>
  <joint name="jg" type="revolute"><parent link="f"/><child link="g"/>
    <origin xyz="0 0.1 0.1" rpy="0 0 -0.7"/><axis xyz="0 1 0"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/>
    <mimic joint="js" multiplier="1.5"/></joint>
  <joint name="jh" type="floating"><parent link="g"/><child link="h"/><origin xyz="0 0 0.05"/></joint>
  <joint name="ji" type="revolute"><parent link="h"/><child link="i"/>
    <origin xyz="0.1 0 0"/><axis xyz="0 0 -1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="jtool" type="fixed"><parent link="i"/><child link="tool"/>
    <origin xyz="0 0 0.12" rpy="3.141592653589793 0 0"/></joint>
  <joint name="js" type="revolute"><parent link="base"/><child link="side"/>
    <axis xyz="0 0 1"/><limit lower="-2" upper="2" effort="1" velocity="1"/></joint>
</robot>)";

// A chain without mimic joints, which the kernels walk another way, with a
// sliding joint along a general axis between turning ones.
constexpr const char* kSlidingJoint = R"(<robot name="sliding">
  <link name="base"/><link name="a"/><link name="b"/><link name="tool"/>
  <joint name="ja" type="revolute"><parent link="base"/><child link="a"/>
    <origin xyz="0 0 0.3"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="jb" type="prismatic"><parent link="a"/><child link="b"/>
    <origin xyz="0.1 0 0.2" rpy="0.3 0.2 0.1"/><axis xyz="0.6 0 0.8"/>
    <limit lower="-0.5" upper="0.5" effort="1" velocity="1"/></joint>
  <joint name="jc" type="revolute"><parent link="b"/><child link="tool"/>
    <origin xyz="0 0.2 0.1"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)";

// A planar base (about a general axis, behind a turned origin) and a floating
// joint under it: their entries are elementary slides and turns.
constexpr const char* kMobileBase = R"(<robot name="mobile">
  <link name="world"/><link name="base"/><link name="body"/><link name="tool"/>
  <joint name="drive" type="planar"><parent link="world"/><child link="base"/>
    <origin xyz="0.1 0.2 0" rpy="0 0 0.4"/><axis xyz="0.2 0.1 1"/></joint>
  <joint name="free" type="floating"><parent link="base"/><child link="body"/>
    <origin xyz="0 0 0.3" rpy="0.2 0 0"/></joint>
  <joint name="wrist" type="revolute"><parent link="body"/><child link="tool"/>
    <origin xyz="0.3 0 0"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)";

struct BatchCase {
  std::string name;
  std::shared_ptr<const Robot> robot;
  std::string end_link;
};

std::vector<BatchCase> batchCases() {
  std::vector<BatchCase> cases;
  for (const auto& example : testing::exampleRobots()) {
    cases.push_back({example.name, testing::loadExampleRobot(example.name), example.end_link});
  }
  cases.push_back({"mixed", URDFParser().parseString(kMixedJoints), "tool"});
  cases.push_back({"sliding", URDFParser().parseString(kSlidingJoint), "tool"});
  cases.push_back({"mobile_base", URDFParser().parseString(kMobileBase), "tool"});
  return cases;
}

// Uniform values in [-pi, pi] (prismatic ones too: the kernels do not check
// limits), with a seed printed on failure.
RowMatrix randomConfigurations(std::size_t rows, std::size_t dof, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> value(-3.14159, 3.14159);
  RowMatrix q(rows, dof);
  for (Eigen::Index i = 0; i < q.size(); ++i) q.data()[i] = value(generator);
  return q;
}

// A copy of `count` values that ends where a page ends, the next page being
// unreadable: a read past the last value faults.
class GuardedArray {
 public:
  GuardedArray(const double* values, std::size_t count) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = count * sizeof(double);
    const std::size_t readable = (bytes + page - 1) / page * page;
    size_ = readable + page;
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    pages_ = static_cast<char*>(memory);
    if (mprotect(pages_ + readable, page, PROT_NONE) != 0) {
      munmap(pages_, size_);
      throw std::runtime_error("mprotect failed");
    }
    data_ = reinterpret_cast<double*>(pages_ + readable - bytes);
    std::copy(values, values + count, data_);
  }
  ~GuardedArray() { munmap(pages_, size_); }
  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;
  const double* data() const { return data_; }

 private:
  char* pages_ = nullptr;
  std::size_t size_ = 0;
  double* data_ = nullptr;
};

JointMatrixView viewOf(const RowMatrix& q) {
  return {q.data(), static_cast<std::size_t>(q.rows()), static_cast<std::size_t>(q.cols()),
          q.cols(), 1};
}

Eigen::Matrix4d rowMajorMatrix(const double* data) {
  return Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(data);
}

class BatchKinematics : public ::testing::TestWithParam<BatchCase> {
 protected:
  void SetUp() override {
    fk_ = std::make_unique<ForwardKinematics>(GetParam().robot, GetParam().end_link, "");
    jacobians_ = std::make_unique<JacobianCalculator>(GetParam().robot, GetParam().end_link, "");
  }
  std::size_t dof() const { return fk_->getNumJoints(); }

  // Every pose of the three output forms against compute().
  void expectPosesMatch(const RowMatrix& q, const JointMatrixView& view,
                        const BatchOptions& options = {}) {
    const auto rows = static_cast<std::size_t>(q.rows());
    std::vector<double> matrices(16 * rows), positions(3 * rows), rotations(9 * rows);
    std::vector<Transform> poses;
    computeBatch(*fk_, view, matrices.data(), options);
    computeBatch(*fk_, view, positions.data(), rotations.data(), options);
    computeBatch(*fk_, q, poses, options);
    ASSERT_EQ(poses.size(), rows);
    for (std::size_t k = 0; k < rows; ++k) {
      SCOPED_TRACE("configuration " + std::to_string(k));
      const Eigen::VectorXd joints = q.row(static_cast<Eigen::Index>(k)).transpose();
      const Eigen::Matrix4d expected = fk_->compute(joints).asMatrix();
      EXPECT_LE((rowMajorMatrix(&matrices[16 * k]) - expected).cwiseAbs().maxCoeff(), kTolerance);
      EXPECT_EQ(rowMajorMatrix(&matrices[16 * k]).row(3), Eigen::RowVector4d(0, 0, 0, 1));
      EXPECT_LE((poses[k].asMatrix() - expected).cwiseAbs().maxCoeff(), kTolerance);
      const Eigen::Map<const Eigen::Vector3d> position(&positions[3 * k]);
      const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> rotation(
          &rotations[9 * k]);
      EXPECT_LE((position - expected.topRightCorner<3, 1>()).cwiseAbs().maxCoeff(), kTolerance);
      EXPECT_LE((rotation - expected.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(), kTolerance);
    }
  }

  // Both kinds and both output forms against computeInto().
  void expectJacobiansMatch(const RowMatrix& q, const JointMatrixView& view,
                            const BatchOptions& options = {}) {
    const auto rows = static_cast<std::size_t>(q.rows());
    const auto n = static_cast<Eigen::Index>(dof());
    for (const JacobianType type : {JacobianType::Analytic, JacobianType::Geometric}) {
      SCOPED_TRACE(type == JacobianType::Analytic ? "Analytic" : "Geometric");
      std::vector<double> stacked(6 * dof() * rows);
      Eigen::MatrixXd side_by_side;
      computeBatch(*jacobians_, view, stacked.data(), type, options);
      computeBatch(*jacobians_, q, side_by_side, type, options);
      ASSERT_EQ(side_by_side.rows(), 6);
      ASSERT_EQ(side_by_side.cols(), static_cast<Eigen::Index>(rows) * n);
      Eigen::MatrixXd expected;
      for (std::size_t k = 0; k < rows; ++k) {
        SCOPED_TRACE("configuration " + std::to_string(k));
        const Eigen::VectorXd joints = q.row(static_cast<Eigen::Index>(k)).transpose();
        jacobians_->computeInto(joints, expected, type);
        const Eigen::Map<const RowMatrix> matrix(&stacked[6 * dof() * k], 6, n);
        EXPECT_LE((matrix - expected).cwiseAbs().maxCoeff(), kTolerance);
        EXPECT_LE((side_by_side.middleCols(static_cast<Eigen::Index>(k) * n, n) - expected)
                      .cwiseAbs()
                      .maxCoeff(),
                  kTolerance);
      }
    }
  }

  std::unique_ptr<ForwardKinematics> fk_;
  std::unique_ptr<JacobianCalculator> jacobians_;
};

// Sizes around the vector widths (2, 4, 8 lanes), so that every tail length occurs.
TEST_P(BatchKinematics, EqualsSingleCallsForEverySize) {
  for (const std::size_t rows : {0, 1, 2, 3, 5, 7, 8, 9, 17, 64}) {
    SCOPED_TRACE("N = " + std::to_string(rows) + ", seed " + std::to_string(rows));
    const RowMatrix q = randomConfigurations(rows, dof(), static_cast<unsigned>(rows));
    expectPosesMatch(q, viewOf(q));
    expectJacobiansMatch(q, viewOf(q));
  }
}

// The input of every size up to two blocks of the widest vector and one more,
// ending where readable memory ends: a lane past the last configuration that
// read its values would fault (as it would under AddressSanitizer).
TEST_P(BatchKinematics, ReadsNothingPastTheLastConfiguration) {
  for (std::size_t rows = 1; rows <= 2 * batch::kMaxLanes + 1; ++rows) {
    SCOPED_TRACE("N = " + std::to_string(rows));
    const RowMatrix q = randomConfigurations(rows, dof(), static_cast<unsigned>(rows));
    const GuardedArray input(q.data(), static_cast<std::size_t>(q.size()));
    const JointMatrixView view{input.data(), rows, dof(), static_cast<std::ptrdiff_t>(dof()), 1};
    expectPosesMatch(q, view);
    expectJacobiansMatch(q, view);
  }
}

TEST_P(BatchKinematics, ReadsStridedInput) {
  // Every other row and column of a wider row-major matrix, then the columns
  // of a column-major matrix walked backwards.
  const RowMatrix wide = randomConfigurations(2 * 11, 2 * dof() + 1, 11);
  const RowMatrix q = Eigen::Map<const RowMatrix, 0, Eigen::Stride<Eigen::Dynamic, 2>>(
      wide.data(), 11, static_cast<Eigen::Index>(dof()),
      Eigen::Stride<Eigen::Dynamic, 2>(2 * wide.cols(), 2));
  const JointMatrixView strided{wide.data(), 11, dof(), 2 * wide.cols(), 2};
  expectPosesMatch(q, strided);
  expectJacobiansMatch(q, strided);

  const Eigen::MatrixXd column_major = q.colwise().reverse();
  const JointMatrixView backwards{column_major.data() + column_major.rows() - 1,
                                  static_cast<std::size_t>(column_major.rows()), dof(), -1,
                                  column_major.rows()};
  expectPosesMatch(q, backwards);
}

TEST_P(BatchKinematics, ThreadsGiveTheResultsOfOneThread) {
  const RowMatrix q = randomConfigurations(20001, dof(), 3);
  const auto rows = static_cast<std::size_t>(q.rows());
  std::vector<double> one(16 * rows), two(16 * rows);
  computeBatch(*fk_, viewOf(q), one.data(), BatchOptions{1});
  computeBatch(*fk_, viewOf(q), two.data(), BatchOptions{2});
  EXPECT_EQ(one, two);
  std::vector<double> jacobians_one(6 * dof() * rows), jacobians_three(6 * dof() * rows);
  computeBatch(*jacobians_, viewOf(q), jacobians_one.data(), JacobianType::Geometric,
               BatchOptions{1});
  computeBatch(*jacobians_, viewOf(q), jacobians_three.data(), JacobianType::Geometric,
               BatchOptions{3});
  EXPECT_EQ(jacobians_one, jacobians_three);
  // And the threaded results are the single calls' (checked on a sample).
  const RowMatrix sample = q.topRows(9);
  expectPosesMatch(sample, viewOf(sample), BatchOptions{2});
}

INSTANTIATE_TEST_SUITE_P(Robots, BatchKinematics, ::testing::ValuesIn(batchCases()),
                         [](const auto& info) { return info.param.name; });

TEST(BatchKinematicsErrors, RefusesAWrongShapeOrAMissingArray) {
  const auto robot = URDFParser().parseString(kMixedJoints);
  const ForwardKinematics fk(robot, "tool", "");
  const JacobianCalculator jacobians(robot, "tool", "");
  const RowMatrix q = RowMatrix::Zero(3, static_cast<Eigen::Index>(fk.getNumJoints() + 1));
  std::vector<double> out(16 * 3 * 8);
  std::vector<Transform> poses;
  Eigen::MatrixXd matrix;
  const JointMatrixView wide = viewOf(q);
  EXPECT_THROW(computeBatch(fk, wide, out.data()), std::invalid_argument);
  EXPECT_THROW(computeBatch(fk, q, poses), std::invalid_argument);
  EXPECT_THROW(computeBatch(jacobians, wide, out.data()), std::invalid_argument);
  EXPECT_THROW(computeBatch(jacobians, q, matrix), std::invalid_argument);
  try {
    computeBatch(fk, wide, out.data());
  } catch (const std::invalid_argument& error) {
    const std::size_t dof = fk.getNumJoints();
    EXPECT_EQ(std::string(error.what()), "Joint matrix has " + std::to_string(dof + 1) +
                                             " columns, expected the chain's " +
                                             std::to_string(dof) + " joints");
  }

  const RowMatrix right = RowMatrix::Zero(3, static_cast<Eigen::Index>(fk.getNumJoints()));
  EXPECT_THROW(computeBatch(fk, viewOf(right), nullptr), std::invalid_argument);
  EXPECT_THROW(computeBatch(fk, viewOf(right), out.data(), nullptr), std::invalid_argument);
  EXPECT_THROW(computeBatch(jacobians, viewOf(right), nullptr), std::invalid_argument);
  JointMatrixView no_data = viewOf(right);
  no_data.data = nullptr;
  EXPECT_THROW(computeBatch(fk, no_data, out.data()), std::invalid_argument);
  // Nothing to write: no array needed.
  EXPECT_NO_THROW(computeBatch(fk, JointMatrixView{nullptr, 0, fk.getNumJoints(), 0, 1}, nullptr));
}

TEST(BatchKinematicsErrors, NamesItsInstructionSet) {
  const std::string name = batchInstructionSet();
  EXPECT_FALSE(name.empty());
  const char* forced = std::getenv("YARVEL_SIMD");
  if (forced != nullptr && std::string(forced) == "baseline") {
    EXPECT_EQ(name.find("avx"), std::string::npos);
  }
}

}  // namespace
}  // namespace yarvel
