// Collision-free IK: a found solution in collision is rejected and the free
// one found, with a safety margin, with both ways of keeping steps off
// contacts; the contact rows' gradients against finite differences; the query
// cloned per thread in batches and paths. The collision query here is a double
// that models links and obstacles as spheres, so its distances are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ik/robust/collision_steps.hpp"
#include "support/test_robots.hpp"
#include "yarvel/collision_query.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;

constexpr double kPi = 3.14159265358979323846;

struct Sphere {
  std::string name;  // a link (centred on its origin) or an obstacle
  Vector3d centre = Vector3d::Zero();
  double radius = 0.0;
};

// How the double is used: how many clones were made, and whether one object
// was ever asked by two threads at once.
struct Usage {
  std::atomic<int> clones{0};
  std::atomic<bool> shared_between_threads{false};
};

// Link spheres against obstacle spheres and against each other (the listed
// self pairs), with exact distances and closest points.
class SphereQuery : public CollisionQuery {
 public:
  SphereQuery(std::shared_ptr<const Robot> robot, const std::string& end_link,
              std::vector<Sphere> links, std::vector<Sphere> obstacles,
              std::vector<std::pair<std::string, std::string>> self_pairs,
              std::shared_ptr<Usage> usage = std::make_shared<Usage>())
      : fk_(std::make_shared<ForwardKinematics>(robot, end_link, "")),
        links_(std::move(links)),
        obstacles_(std::move(obstacles)),
        self_pairs_(std::move(self_pairs)),
        usage_(std::move(usage)) {}

  bool isColliding(const VectorXd& q, double margin) override {
    for (const Proximity& pair : proximities(q, margin)) {
      if (margin > 0.0 || pair.distance <= 0.0) return true;
    }
    return false;
  }

  std::vector<Proximity> proximities(const VectorXd& q, double within) override {
    const InUse in_use(*this);
    const auto poses = fk_->computeAllLinkTransforms(q);
    std::vector<Proximity> near;
    const auto centre = [&](const Sphere& link) {
      return Vector3d(poses.at(link.name).translation());
    };
    for (const Sphere& link : links_) {
      for (const Sphere& obstacle : obstacles_) {
        add(link.name, centre(link), link.radius, obstacle.name, obstacle.centre, obstacle.radius,
            true, within, near);
      }
    }
    for (const auto& [a, b] : self_pairs_) {
      const Sphere& first = linkSphere(a);
      const Sphere& second = linkSphere(b);
      add(a, centre(first), first.radius, b, centre(second), second.radius, false, within, near);
    }
    std::sort(near.begin(), near.end(),
              [](const Proximity& x, const Proximity& y) { return x.distance < y.distance; });
    return near;
  }

  std::unique_ptr<CollisionQuery> clone() const override {
    ++usage_->clones;
    auto copy = std::make_unique<SphereQuery>(*this);
    copy->busy_ = std::make_shared<std::atomic<int>>(0);
    return copy;
  }

  const Usage& usage() const { return *usage_; }

 private:
  struct InUse {
    explicit InUse(SphereQuery& query) : query_(query) {
      if (++*query_.busy_ > 1) query_.usage_->shared_between_threads = true;
    }
    ~InUse() { --*query_.busy_; }
    SphereQuery& query_;
  };

  const Sphere& linkSphere(const std::string& name) const {
    return *std::find_if(links_.begin(), links_.end(),
                         [&](const Sphere& s) { return s.name == name; });
  }

  // Closest points as CollisionQuery says: on each surface toward the other
  // body while apart, each body's deepest point inside the other while penetrating.
  static void add(const std::string& a, const Vector3d& ca, double ra, const std::string& b,
                  const Vector3d& cb, double rb, bool obstacle, double within,
                  std::vector<Proximity>& near) {
    const Vector3d n = (cb - ca).normalized();
    const double distance = (cb - ca).norm() - ra - rb;
    if (!(distance < within)) return;
    near.push_back({a, b, obstacle, distance, ca + ra * n, cb - rb * n});
  }

  std::shared_ptr<ForwardKinematics> fk_;
  std::vector<Sphere> links_;
  std::vector<Sphere> obstacles_;
  std::vector<std::pair<std::string, std::string>> self_pairs_;
  std::shared_ptr<Usage> usage_;
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);
};

// The two-link planar arm (links 1 long), joints within +/- pi, solving the
// tool's position: every reachable target has an elbow-left and an
// elbow-right solution, (q1, q2) and (q1 + q2, -q2).
std::shared_ptr<Robot> planarArm() {
  auto robot = testing::makePlanarArmWithTool();
  robot->getJoint("j1")->setLimits({-kPi, kPi});
  robot->getJoint("j2")->setLimits({-kPi, kPi});
  return robot;
}

Vector3d elbow(double q1) { return {std::cos(q1), std::sin(q1), 0.0}; }

const VectorXd kColliding = (VectorXd(2) << 0.3, 1.2).finished();
const VectorXd kMirror = (VectorXd(2) << 1.5, -1.2).finished();
constexpr double kElbowRadius = 0.05;

// A ball beside the elbow of kColliding, `gap` metres from the elbow's sphere.
std::shared_ptr<SphereQuery> ballBesideElbow(const std::shared_ptr<Robot>& robot, double gap,
                                             double ball_radius = 0.1) {
  const Vector3d outward = elbow(kColliding[0]);
  const Vector3d centre = outward * (1.0 + kElbowRadius + gap + ball_radius);
  return std::make_shared<SphereQuery>(
      robot, "tool", std::vector<Sphere>{{"link2", Vector3d::Zero(), kElbowRadius}},
      std::vector<Sphere>{{"ball", centre, ball_radius}},
      std::vector<std::pair<std::string, std::string>>{});
}

RobustIKSolver planarSolver(const std::shared_ptr<Robot>& robot) {
  RobustIKSolver solver(robot, "tool");
  solver.setPositionOnly(true);
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(50);
  return solver;
}

double elbowGap(const VectorXd& q, const Vector3d& centre, double ball_radius) {
  return (elbow(q[0]) - centre).norm() - kElbowRadius - ball_radius;
}

class CollisionFreeIK : public ::testing::TestWithParam<CollisionAvoidance> {};

// The case: the start is a solution whose elbow is in the ball, so the first
// attempt converges at once; a solver without the query returns it, one with
// it rejects it and returns the mirror solution, which is free.
TEST_P(CollisionFreeIK, RejectsTheCollidingSolutionAndFindsTheFreeOne) {
  const auto robot = planarArm();
  const Transform target = ForwardKinematics(robot, "tool", "").compute(kColliding);
  auto query = ballBesideElbow(robot, -0.1);  // the ball overlaps the elbow by 0.1

  RobustIKSolver plain = planarSolver(robot);
  const RobustIKResult unchecked = plain.solveDetailed(target, kColliding);
  ASSERT_TRUE(unchecked.status.converged);
  EXPECT_FALSE(unchecked.collision_checked);
  EXPECT_TRUE(query->isColliding(unchecked.solution, 0.0));

  RobustIKSolver solver = planarSolver(robot);
  solver.setCollisionQuery(query, 0.0);
  solver.setCollisionAvoidance(GetParam());
  const RobustIKResult result = solver.solveDetailed(target, kColliding);
  ASSERT_TRUE(result.status.converged) << result.status.message;
  EXPECT_TRUE(result.collision_checked);
  EXPECT_TRUE(result.collision_free);
  EXPECT_FALSE(query->isColliding(result.solution, 0.0));
  EXPECT_LT(result.position_error, 1e-5);
  EXPECT_NEAR(result.solution[0], kMirror[0], 1e-3);
  EXPECT_NEAR(result.solution[1], kMirror[1], 1e-3);
  EXPECT_GT(result.attempts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Avoidance, CollisionFreeIK,
                         ::testing::Values(CollisionAvoidance::Constraint,
                                           CollisionAvoidance::Repulsion));

// Once a solution collided, a restart from a start in collision runs as a
// plain attempt (converge, then push free): contact rows from its first step
// hold it on the near side of the contact it starts in. The case: the first
// attempt converges in the ball and cannot be pushed free (no redundancy); the
// second starts at the posture target, in the ball on the side away from the
// mirror solution, with the second joint of the mirror, so a plain attempt
// reaches the mirror through the ball.
TEST_P(CollisionFreeIK, ARestartFromAStartInCollisionConvergesBeforeItIsPushed) {
  const auto robot = planarArm();
  const Transform target = ForwardKinematics(robot, "tool", "").compute(kColliding);
  auto query = ballBesideElbow(robot, -0.1);
  const VectorXd in_ball = (VectorXd(2) << kColliding[0] - 0.05, kMirror[1]).finished();
  ASSERT_TRUE(query->isColliding(in_ball, 0.0));
  RobustIKSolver solver = planarSolver(robot);
  solver.setMaxAttempts(2);
  solver.setSolutionMode(SolutionMode::Posture);
  solver.setPostureTarget(in_ball);
  solver.setCollisionQuery(query, 0.0);
  solver.setCollisionAvoidance(GetParam());
  const RobustIKResult result = solver.solveDetailed(target, kColliding);
  ASSERT_TRUE(result.status.converged) << result.status.message;
  EXPECT_TRUE(result.collision_free);
  EXPECT_NEAR(result.solution[0], kMirror[0], 1e-3);
  EXPECT_NEAR(result.solution[1], kMirror[1], 1e-3);
}

// The safety margin: a solution whose elbow clears the ball by `gap` is kept
// when the margin is smaller, rejected (the mirror returned) when larger; the
// clearance is reported while under margin + kClearanceWindow.
struct MarginCase {
  double gap;
  double margin;
  bool keeps_start;
};

class SafetyMargin : public ::testing::TestWithParam<MarginCase> {};

TEST_P(SafetyMargin, DecidesWhetherANearSolutionIsKept) {
  const MarginCase c = GetParam();
  const auto robot = planarArm();
  const Transform target = ForwardKinematics(robot, "tool", "").compute(kColliding);
  RobustIKSolver solver = planarSolver(robot);
  solver.setCollisionQuery(ballBesideElbow(robot, c.gap), c.margin);
  const RobustIKResult result = solver.solveDetailed(target, kColliding);
  ASSERT_TRUE(result.status.converged) << result.status.message;
  EXPECT_TRUE(result.collision_free);
  EXPECT_EQ(result.solution.isApprox(kColliding, 1e-6), c.keeps_start);
  if (c.gap >= c.margin + RobustIKSolver::kClearanceWindow) {
    EXPECT_EQ(result.clearance, std::numeric_limits<double>::infinity());
  } else if (c.keeps_start) {
    EXPECT_NEAR(result.clearance, c.gap, 1e-9);
  } else {
    EXPECT_GE(result.clearance, c.margin);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetyMargin,
                         ::testing::Values(MarginCase{0.03, 0.0, true},
                                           MarginCase{0.03, 0.02, true},
                                           MarginCase{0.03, 0.05, false},
                                           MarginCase{-0.001, 0.0, false},
                                           MarginCase{0.2, 0.0, true}));  // beyond the window

TEST(CollisionFreeIKFailure, WhenEverySolutionCollidesTheBestAttemptIsMarked) {
  const auto robot = planarArm();
  const Transform target = ForwardKinematics(robot, "tool", "").compute(kColliding);
  // A ball on each elbow.
  auto query = std::make_shared<SphereQuery>(
      robot, "tool", std::vector<Sphere>{{"link2", Vector3d::Zero(), kElbowRadius}},
      std::vector<Sphere>{{"left", elbow(kColliding[0]), 0.1}, {"right", elbow(kMirror[0]), 0.1}},
      std::vector<std::pair<std::string, std::string>>{});
  RobustIKSolver solver = planarSolver(robot);
  solver.setMaxAttempts(10);
  solver.setCollisionQuery(query, 0.0);
  const RobustIKResult result = solver.solveDetailed(target, kColliding);
  EXPECT_FALSE(result.status.converged);
  EXPECT_EQ(result.status.message,
            "No collision-free solution found: the best attempt is in collision");
  EXPECT_TRUE(result.collision_checked);
  EXPECT_FALSE(result.collision_free);
  EXPECT_LT(result.clearance, 0.0);
  // What comes back reaches the target, colliding, rather than an attempt that never got there.
  EXPECT_LT(result.position_error, solver.getPositionTolerance());
}

TEST(CollisionFreeIKSettings, RejectsABadSafetyMargin) {
  const auto robot = planarArm();
  RobustIKSolver solver = planarSolver(robot);
  for (const double margin : {-0.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(solver.setCollisionQuery(ballBesideElbow(robot, 0.0), margin),
                 std::invalid_argument)
        << margin;
  }
  EXPECT_EQ(solver.getCollisionQuery(), nullptr);
}

// A three-link planar arm solving a position (one joint redundant): the
// rejected solution is pushed along the target's solutions until its elbow
// clears the ball, within the attempt that found it, when the contact rows
// point the right way.
std::shared_ptr<Robot> threeLinkArm() {
  const Vector3d x(1, 0, 0);
  auto robot = testing::makeRobot({"base", "link1", "link2", "link3", "tool"},
                                  {{"j1", JointType::Revolute, "base", "link1"},
                                   {"j2", JointType::Revolute, "link1", "link2", x},
                                   {"j3", JointType::Revolute, "link2", "link3", x},
                                   {"tool_joint", JointType::Fixed, "link3", "tool", x}});
  for (const char* joint : {"j1", "j2", "j3"}) robot->getJoint(joint)->setLimits({-kPi, kPi});
  return robot;
}

TEST_P(CollisionFreeIK, PushesARedundantArmsSolutionClearWithinTheAttempt) {
  const auto robot = threeLinkArm();
  const VectorXd start = (VectorXd(3) << 0.2, 0.8, 0.8).finished();
  const Transform target = ForwardKinematics(robot, "tool", "").compute(start);
  const Vector3d centre = elbow(start[0]) + Vector3d(0.03, -0.04, 0.0);
  auto query = std::make_shared<SphereQuery>(
      robot, "tool", std::vector<Sphere>{{"link2", Vector3d::Zero(), kElbowRadius}},
      std::vector<Sphere>{{"ball", centre, 0.1}},
      std::vector<std::pair<std::string, std::string>>{});
  RobustIKSolver solver(robot, "tool");
  solver.setPositionOnly(true);
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(1);
  solver.setCollisionQuery(query, 0.01);
  solver.setCollisionAvoidance(GetParam());
  const RobustIKResult result = solver.solveDetailed(target, start);
  ASSERT_TRUE(result.status.converged) << result.status.message;
  EXPECT_EQ(result.attempts, 1u);
  EXPECT_GE(elbowGap(result.solution, centre, 0.1), 0.01);
  EXPECT_LT(result.position_error, 1e-5);
}

// A query that takes `cost` of the calling thread's time per call and notes
// when each call began, to see whether a search goes on querying once its time
// budget is spent.
class SlowQuery : public CollisionQuery {
 public:
  using Clock = std::chrono::steady_clock;
  SlowQuery(std::shared_ptr<CollisionQuery> inner, Clock::duration cost)
      : inner_(std::move(inner)), cost_(cost) {}

  bool isColliding(const VectorXd& q, double margin) override {
    takeTime();
    return inner_->isColliding(q, margin);
  }
  std::vector<Proximity> proximities(const VectorXd& q, double within) override {
    takeTime();
    return inner_->proximities(q, within);
  }
  std::unique_ptr<CollisionQuery> clone() const override {
    return std::make_unique<SlowQuery>(inner_->clone(), cost_);
  }
  std::size_t callsAfter(Clock::time_point moment) const {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](Clock::time_point t) { return t > moment; }));
  }

 private:
  void takeTime() {
    const Clock::time_point begun = Clock::now();
    calls_.push_back(begun);
    while (Clock::now() - begun < cost_) {
    }
  }
  std::shared_ptr<CollisionQuery> inner_;
  Clock::duration cost_;
  std::vector<Clock::time_point> calls_;
};

// Every solution collides (a ball on each elbow), so the search runs until its
// time budget is spent, its attempts querying at every iteration. Once spent,
// the search ends within the iteration it is in: what it still asks is that
// iteration's queries and the check of where the attempt ended, not the rest
// of an attempt.
TEST_P(CollisionFreeIK, StopsQueryingOnceItsTimeBudgetIsSpent) {
  const auto robot = planarArm();
  const Transform target = ForwardKinematics(robot, "tool", "").compute(kColliding);
  auto balls = std::make_shared<SphereQuery>(
      robot, "tool", std::vector<Sphere>{{"link2", Vector3d::Zero(), kElbowRadius}},
      std::vector<Sphere>{{"left", elbow(kColliding[0]), 0.1}, {"right", elbow(kMirror[0]), 0.1}},
      std::vector<std::pair<std::string, std::string>>{});
  auto query = std::make_shared<SlowQuery>(balls, std::chrono::microseconds(500));
  RobustIKSolver solver = planarSolver(robot);
  solver.setMaxAttempts(0);
  constexpr double kBudget = 0.1;  // ample for the first attempt, which runs whole, also sanitized
  solver.setTimeBudget(kBudget);
  solver.setBudgetClock(BudgetClock::Wall);
  solver.setCollisionQuery(query, 0.0);
  solver.setCollisionAvoidance(GetParam());
  const SlowQuery::Clock::time_point started = SlowQuery::Clock::now();
  const RobustIKResult result = solver.solveDetailed(target, kColliding);
  EXPECT_FALSE(result.status.converged);
  EXPECT_GT(result.attempts, 1u);
  EXPECT_LE(query->callsAfter(started + std::chrono::duration_cast<SlowQuery::Clock::duration>(
                                            std::chrono::duration<double>(kBudget))),
            3u);
}

// The gradient of each contact row against central differences of the
// double's distances, for a link against an obstacle (the obstacle does not
// move), two links of the chain, a link the chain does not move (a post on the
// base) and one that hangs off the chain's end (a finger, which moves with it).
TEST(ContactRows, GradientsMatchFiniteDifferences) {
  const auto robot = threeLinkArm();
  const auto attach = [&](const std::string& link, const std::string& parent,
                          const Vector3d& offset) {
    robot->addLink(std::make_shared<Link>(link));
    auto joint = std::make_shared<Joint>(link + "_joint", JointType::Fixed);
    joint->setParentLink(parent);
    joint->setChildLink(link);
    joint->setOrigin(Transform::fromPositionRPY(offset, Vector3d::Zero()));
    robot->addJoint(joint);
  };
  attach("post", "base", Vector3d(0.5, 0.9, 0.2));
  attach("finger", "tool", Vector3d(0.15, 0.1, 0.05));
  SphereQuery query(robot, "tool",
                    {{"link2", Vector3d::Zero(), 0.1},
                     {"tool", Vector3d::Zero(), 0.2},
                     {"post", Vector3d::Zero(), 0.1},
                     {"finger", Vector3d::Zero(), 0.03}},
                    {{"ball", Vector3d(1.4, 1.1, 0.3), 0.2}},
                    {{"link2", "tool"}, {"post", "tool"}});
  const JacobianCalculator jacobian(robot, "tool", "");
  const KinematicChain& chain = jacobian.ensureChain("tool");
  const detail::ChainMotion motion(*robot, chain);
  EXPECT_EQ(motion.movingSlots("base"), 0u);
  EXPECT_EQ(motion.movingSlots("post"), 0u);
  EXPECT_EQ(motion.movingSlots("link2"), 2u);
  EXPECT_EQ(motion.movingSlots("tool"), 3u);
  EXPECT_EQ(motion.movingSlots("finger"), 3u);

  const VectorXd q = (VectorXd(3) << 0.4, 0.7, -1.1).finished();
  JacobianCalculator::JointFrameCache frames;
  frames.joint_axes.resize(3);
  frames.joint_positions.resize(3);
  Eigen::MatrixXd scratch(6, 3);
  jacobian.computeAnalyticalJacobian(q, chain, frames, scratch);
  const std::vector<Proximity> near = query.proximities(q, 100.0);
  detail::ContactRows rows;
  detail::contactRows(near, 100.0, motion, frames, rows);
  ASSERT_EQ(rows.count, static_cast<Eigen::Index>(near.size()));
  ASSERT_EQ(rows.count, 6);  // four spheres against the ball, two self pairs

  const auto distanceOf = [&](const VectorXd& at, const Proximity& pair) {
    for (const Proximity& other : query.proximities(at, 100.0)) {
      if (other.link_a == pair.link_a && other.link_b == pair.link_b) return other.distance;
    }
    return std::nan("");
  };
  const double h = 1e-6;
  for (Eigen::Index i = 0; i < rows.count; ++i) {
    const Proximity& pair = near[static_cast<std::size_t>(i)];
    EXPECT_DOUBLE_EQ(rows.distances[i], pair.distance);
    for (Eigen::Index j = 0; j < 3; ++j) {
      VectorXd plus = q;
      VectorXd minus = q;
      plus[j] += h;
      minus[j] -= h;
      const double numeric = (distanceOf(plus, pair) - distanceOf(minus, pair)) / (2 * h);
      EXPECT_NEAR(rows.gradients(i, j), numeric, 1e-6)
          << pair.link_a << "-" << pair.link_b << " joint " << j;
    }
  }
}

// A penetrating pair's gradient still points toward separation.
TEST(ContactRows, PenetratingPairsGradientSeparates) {
  const auto robot = threeLinkArm();
  const VectorXd q = (VectorXd(3) << 0.0, 0.0, 0.0).finished();
  SphereQuery query(robot, "tool", {{"link2", Vector3d::Zero(), 0.1}},
                    {{"ball", Vector3d(1.0, 0.15, 0.0), 0.1}}, {});
  const JacobianCalculator jacobian(robot, "tool", "");
  const KinematicChain& chain = jacobian.ensureChain("tool");
  JacobianCalculator::JointFrameCache frames;
  frames.joint_axes.resize(3);
  frames.joint_positions.resize(3);
  Eigen::MatrixXd scratch(6, 3);
  jacobian.computeAnalyticalJacobian(q, chain, frames, scratch);
  detail::ContactRows rows;
  detail::contactRows(query.proximities(q, 0.0), 0.0, detail::ChainMotion(*robot, chain), frames,
                      rows);
  ASSERT_EQ(rows.count, 1);
  // Turning j1 negative moves the elbow away from the ball above it.
  EXPECT_LT(rows.gradients(0, 0), -0.5);
  EXPECT_EQ(rows.gradients(0, 2), 0.0);
}

// Batches and paths: each worker asks a clone of its own (the double notes a
// query asked from two threads at once), and the answers are those of one
// thread. The targets are the planar arm's, with the ball on one elbow of each.
TEST(CollisionFreeIKThreads, BatchAndPathUseOneClonePerWorker) {
  const auto robot = planarArm();
  const ForwardKinematics fk(robot, "tool", "");
  std::vector<Transform> targets;
  for (int i = 0; i < 24; ++i) {
    const VectorXd q = (VectorXd(2) << 0.3 + 0.01 * i, 1.2).finished();
    targets.push_back(fk.compute(q));
  }
  auto usage = std::make_shared<Usage>();
  auto query = std::make_shared<SphereQuery>(
      robot, "tool", std::vector<Sphere>{{"link2", Vector3d::Zero(), kElbowRadius}},
      std::vector<Sphere>{{"ball", elbow(0.4), 0.15}},
      std::vector<std::pair<std::string, std::string>>{}, usage);
  RobustIKSolver solver = planarSolver(robot);
  solver.setCollisionQuery(query, 0.01);
  solver.setNumThreads(4);
  const std::vector<VectorXd> start{kColliding};
  const std::vector<RobustIKResult> batch = solver.solveBatch(targets, start);
  EXPECT_GE(usage->clones.load(), 2);
  solver.setNumThreads(1);
  const std::vector<RobustIKResult> alone = solver.solveBatch(targets, start);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    ASSERT_TRUE(batch[i].status.converged) << i;
    EXPECT_TRUE(batch[i].collision_free) << i;
    EXPECT_FALSE(query->isColliding(batch[i].solution, 0.01)) << i;
    EXPECT_EQ(batch[i].solution, alone[i].solution) << i;
  }

  const PathIKResult path = solver.solvePath(targets, kColliding);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    ASSERT_TRUE(path.points[i].status.converged) << i;
    EXPECT_FALSE(query->isColliding(path.points[i].solution, 0.01)) << i;
  }
  EXPECT_TRUE(path.discontinuities.empty());
  EXPECT_FALSE(usage->shared_between_threads.load());
}

}  // namespace
}  // namespace yarvel
