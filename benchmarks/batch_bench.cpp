// Batch kinematics (yarvel::batch) beside the single calls, over the same
// random configurations: per pose, the batch on one thread should take at most
// 0.3x a single compute() (Jacobians 0.4x), and two threads should about halve
// a large batch. Compare the *Single and *Batch lines of one run; run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N on a
// busy machine.
//
// Robot 0 is the bundled arm7. Robot 1, when the environment names one, is a
// real arm: YARVEL_BENCH_URDF=path/to/panda.urdf YARVEL_BENCH_END=panda_link8.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yarvel/batch_kinematics.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// One robot to measure. An empty end_link is possible: the robot named by the environment gets one
// when YARVEL_BENCH_END is unset.
struct Arm {
  std::shared_ptr<yarvel::Robot> robot;
  std::string end_link;
  std::string label;
};

// Null when the variable is unset. Benchmark registration and arms() both test it, so robot index
// 1 is registered under the same condition that puts a second entry in the list.
const char* extraUrdf() { return std::getenv("YARVEL_BENCH_URDF"); }

// The robots are parsed once, on the first call, and live until the program ends, so the
// references handed out by arm() stay valid. The benchmarks make that call before their timed
// loops, which keeps parsing out of the results.
const std::vector<Arm>& arms() {
  static const std::vector<Arm> loaded = [] {
    yarvel::getLogger()->set_level(spdlog::level::warn);
    std::vector<Arm> result{
        {yarvel::URDFParser().parseFile(std::string(YARVEL_ROBOTS_DIR) + "/arm7.urdf"), "tool",
         "arm7"}};
    if (const char* path = extraUrdf()) {
      const char* end = std::getenv("YARVEL_BENCH_END");
      const std::string file(path);
      // A null end becomes "" because a std::string must not be built from a null pointer. The
      // label is the file name: "path/to/panda.urdf" gives "panda.urdf". Without a slash, npos + 1
      // wraps to 0 and the whole string is kept.
      result.push_back({yarvel::URDFParser().parseFile(file), end ? end : "",
                        file.substr(file.find_last_of('/') + 1)});
    }
    return result;
  }();
  return loaded;
}

// Looks up the robot by the benchmark's first argument; at() throws if the index has no entry. It
// also labels the run with the batch code's instruction set, which the single-call runs show too.
const Arm& arm(benchmark::State& state) {
  const Arm& chosen = arms().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(chosen.label + " " + yarvel::batchInstructionSet());
  return chosen;
}

// The fixed seed gives the single and batch benchmarks identical input for equal sizes. Values are
// filled row by row, so for one robot the 1024 configurations are also the first 1024 rows of the
// larger batches.
RowMatrix configurations(std::size_t rows, std::size_t dof) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  RowMatrix q(rows, dof);
  for (Eigen::Index i = 0; i < q.size(); ++i) q.data()[i] = angle(rng);
  return q;
}

// Points at q's own storage, so q must outlive the view. The last two values are the row and
// column strides, counted in doubles: with 7 joints, row k starts at element 7k.
yarvel::JointMatrixView viewOf(const RowMatrix& q) {
  return {q.data(), static_cast<std::size_t>(q.rows()), static_cast<std::size_t>(q.cols()),
          q.cols(), 1};
}

// Robots as the first argument, the batch size as the second.
void robotsAndSizes(benchmark::internal::Benchmark* bench, std::vector<long> sizes) {
  for (long robot = 0; robot < (extraUrdf() ? 2 : 1); ++robot) {
    for (long size : sizes) bench->Args({robot, size});
  }
}
void small(benchmark::internal::Benchmark* bench) { robotsAndSizes(bench, {1024}); }

void BM_ForwardKinematicsSingle(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::ForwardKinematics fk(a.robot, a.end_link, "");
  const RowMatrix q = configurations(static_cast<std::size_t>(state.range(1)), fk.getNumJoints());
  std::vector<Eigen::VectorXd> rows;
  // Each row becomes its own column vector before timing starts, so the loop measures compute()
  // and not the conversion.
  for (Eigen::Index k = 0; k < q.rows(); ++k) rows.emplace_back(q.row(k).transpose());
  yarvel::Transform pose;
  for (auto _ : state) {
    for (const auto& joints : rows) {
      fk.compute(joints, pose);
      benchmark::DoNotOptimize(pose);
    }
  }
  // Counts configurations rather than loop passes: 10 iterations over 1024 rows are 10240 items.
  // This makes the rates of single and batch runs comparable per pose.
  state.SetItemsProcessed(state.iterations() * q.rows());
}
BENCHMARK(BM_ForwardKinematicsSingle)->Apply(small);

void BM_ForwardKinematicsBatch(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::ForwardKinematics fk(a.robot, a.end_link, "");
  const RowMatrix q = configurations(static_cast<std::size_t>(state.range(1)), fk.getNumJoints());
  // The caller owns the output: 16 doubles per configuration, sized before the loop so that
  // allocation is not timed.
  std::vector<double> poses(16 * static_cast<std::size_t>(q.rows()));
  // The third argument is the thread count. Only the batch benchmarks register one; small()
  // supplies just robot and size.
  const yarvel::BatchOptions options{static_cast<unsigned>(state.range(2))};
  for (auto _ : state) {
    computeBatch(fk, viewOf(q), poses.data(), options);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * q.rows());
}
// The 1024 case on one thread pairs with the single-call benchmark, while the larger sizes run on
// one and two threads to show scaling. Wall time is used because CPU time would by default cover
// only the main thread and miss work done on others.
BENCHMARK(BM_ForwardKinematicsBatch)
    ->Apply([](benchmark::internal::Benchmark* bench) {
      for (long robot = 0; robot < (extraUrdf() ? 2 : 1); ++robot) {
        bench->Args({robot, 1024, 1});
        for (long size : {16384, 100000}) {
          bench->Args({robot, size, 1});
          bench->Args({robot, size, 2});
        }
      }
    })
    ->UseRealTime();

void BM_JacobianSingle(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::JacobianCalculator calculator(a.robot, a.end_link, "");
  const RowMatrix q = configurations(static_cast<std::size_t>(state.range(1)),
                                     calculator.ensureChain(a.end_link).getNumJoints());
  std::vector<Eigen::VectorXd> rows;
  for (Eigen::Index k = 0; k < q.rows(); ++k) rows.emplace_back(q.row(k).transpose());
  // Kept outside the loops so that storage can be reused from one call to the next.
  Eigen::MatrixXd jacobian;
  for (auto _ : state) {
    for (const auto& joints : rows) {
      calculator.computeInto(joints, jacobian, yarvel::JacobianType::Analytic);
      benchmark::DoNotOptimize(jacobian.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * q.rows());
}
BENCHMARK(BM_JacobianSingle)->Apply(small);

void BM_JacobianBatch(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::JacobianCalculator calculator(a.robot, a.end_link, "");
  const std::size_t dof = calculator.ensureChain(a.end_link).getNumJoints();
  const RowMatrix q = configurations(static_cast<std::size_t>(state.range(1)), dof);
  // Six rows by dof columns for each configuration: 7 joints and 1024 configurations need 43008
  // doubles.
  std::vector<double> jacobians(6 * dof * static_cast<std::size_t>(q.rows()));
  const yarvel::BatchOptions options{static_cast<unsigned>(state.range(2))};
  for (auto _ : state) {
    // The Jacobian type has to match the one in BM_JacobianSingle, or the two timings would
    // compare different work.
    computeBatch(calculator, viewOf(q), jacobians.data(), yarvel::JacobianType::Analytic, options);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * q.rows());
}
BENCHMARK(BM_JacobianBatch)
    ->Apply([](benchmark::internal::Benchmark* bench) {
      for (long robot = 0; robot < (extraUrdf() ? 2 : 1); ++robot) {
        bench->Args({robot, 1024, 1});
        for (long size : {16384, 100000}) {
          bench->Args({robot, size, 1});
          bench->Args({robot, size, 2});
        }
      }
    })
    ->UseRealTime();

}  // namespace
