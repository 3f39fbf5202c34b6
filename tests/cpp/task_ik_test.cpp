// Task-based IK over a whole robot and the differential step: several frame
// tasks at once (in the base frame, relative to another link, with free
// axes), frozen and inactive joints, failure reports, cancellation, and the
// differential step's limits while it tracks a moving target.

#include "yarvel/task_ik.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/example_robots.hpp"
#include "support/test_robots.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;

// A torso joint carrying two six-joint arms ("left_hand", "right_hand"): the
// shared joint couples the two hands' tasks.
std::shared_ptr<Robot> dualArm() {
  using J = testing::JointDescription;
  // The arms mirror each other in y. With all joints at zero the left hand is at y = 0.2 + 0.1 +
  // 0.3 + 0.3 + 0.05 + 0.1 = 1.05, and no pose takes a hand further than that from the torso axis.
  // The tests rely on this reach and on torso_joint being entry 0 of the joint vector.
  auto robot = testing::makeRobot(
      {"base", "torso", "l1", "l2", "l3", "l4", "l5", "left_hand", "r1", "r2", "r3", "r4", "r5",
       "right_hand"},
      {J{"torso_joint", JointType::Revolute, "base", "torso", Vector3d(0, 0, 0.5),
         Vector3d::UnitZ()},
       J{"l_j1", JointType::Revolute, "torso", "l1", Vector3d(0, 0.2, 0.3), Vector3d::UnitY()},
       J{"l_j2", JointType::Revolute, "l1", "l2", Vector3d(0, 0.1, 0), Vector3d::UnitX()},
       J{"l_j3", JointType::Revolute, "l2", "l3", Vector3d(0, 0.3, 0), Vector3d::UnitX()},
       J{"l_j4", JointType::Revolute, "l3", "l4", Vector3d(0, 0.3, 0), Vector3d::UnitY()},
       J{"l_j5", JointType::Revolute, "l4", "l5", Vector3d(0, 0.05, 0), Vector3d::UnitX()},
       J{"l_j6", JointType::Revolute, "l5", "left_hand", Vector3d(0, 0.1, 0), Vector3d::UnitY()},
       J{"r_j1", JointType::Revolute, "torso", "r1", Vector3d(0, -0.2, 0.3), Vector3d::UnitY()},
       J{"r_j2", JointType::Revolute, "r1", "r2", Vector3d(0, -0.1, 0), Vector3d::UnitX()},
       J{"r_j3", JointType::Revolute, "r2", "r3", Vector3d(0, -0.3, 0), Vector3d::UnitX()},
       J{"r_j4", JointType::Revolute, "r3", "r4", Vector3d(0, -0.3, 0), Vector3d::UnitY()},
       J{"r_j5", JointType::Revolute, "r4", "r5", Vector3d(0, -0.05, 0), Vector3d::UnitX()},
       J{"r_j6", JointType::Revolute, "r5", "right_hand", Vector3d(0, -0.1, 0),
         Vector3d::UnitY()}});
  // Position limits of -2.5 to 2.5 on all 13 joints; the frozen-joint test starts the torso at 2.9
  // to be outside them.
  for (const auto& joint : robot->getJoints()) joint->setLimits({-2.5, 2.5, 10.0, 2.0});
  return robot;
}

// Draws each entry uniformly between its own bounds, which must therefore be finite. The callers
// seed the generator with a constant, so a failing trial can be repeated.
VectorXd randomInLimits(const TaskIKSolver& solver, std::mt19937& random) {
  VectorXd q(static_cast<Eigen::Index>(solver.getNumJoints()));
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    std::uniform_real_distribution<double> value(solver.getLowerBounds()[i],
                                                 solver.getUpperBounds()[i]);
    q[i] = value(random);
  }
  return q;
}

// Computes the poses of the whole robot and picks one by link index. The link has to exist, since
// its index is used without a check.
Transform poseOf(const TaskIKSolver& solver, const VectorXd& q, const std::string& link) {
  std::vector<Transform> poses;
  solver.getKinematics().computePoses(q, poses);
  return poses[static_cast<std::size_t>(solver.getKinematics().indexOf(link))];
}

// An empty relative_to leaves the target in the base frame. All other fields keep their defaults,
// and the tests then change single ones.
FrameTask frameTask(const std::string& link, const Transform& target,
                    const std::string& relative_to = "") {
  FrameTask task;
  task.link = link;
  task.target = target;
  task.relative_to = relative_to;
  return task;
}

// ---- Several tasks at once -------------------------------------------------------------

struct TaskCase {
  // Also becomes the test name's suffix, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  /// The tasks whose targets are the poses at `q` of a random configuration.
  TaskSet (*make)(const TaskIKSolver& solver, const VectorXd& q);
};

// All targets of a case come from the same q, which lies within the limits, so q itself meets the
// frame tasks together. Targets taken from different configurations could conflict through the
// shared torso. The lambdas must not capture anything, or they would not convert to the function
// pointer.
const TaskCase kTaskCases[] = {
    {"BothHandsInTheBaseFrame",
     [](const TaskIKSolver& s, const VectorXd& q) {
       TaskSet set;
       set.frames = {frameTask("left_hand", poseOf(s, q, "left_hand")),
                     frameTask("right_hand", poseOf(s, q, "right_hand"))};
       return set;
     }},
    {"RightHandRelativeToTheLeft",
     [](const TaskIKSolver& s, const VectorXd& q) {
       TaskSet set;
       // The inverse of the left hand's pose cancels the base frame, which leaves the right hand's
       // pose as seen from the left hand. That is the frame in which a task with relative_to set
       // to "left_hand" states its target.
       set.frames = {
           frameTask("left_hand", poseOf(s, q, "left_hand")),
           frameTask("right_hand", poseOf(s, q, "left_hand").inverse() * poseOf(s, q, "right_hand"),
                     "left_hand")};
       return set;
     }},
    {"FreeAxisAndPositionOnly",
     [](const TaskIKSolver& s, const VectorXd& q) {
       TaskSet set;
       set.frames = {frameTask("left_hand", poseOf(s, q, "left_hand")),
                     frameTask("right_hand", poseOf(s, q, "right_hand"))};
       // The left hand's free axis is y, also the axis of l_j6, the last joint of that arm. The
       // right hand gives up its whole orientation instead.
       set.frames[0].free_axis = 'y';
       set.frames[1].position_only = true;
       return set;
     }},
    {"PerAxisTolerancesWithPosture",
     [](const TaskIKSolver& s, const VectorXd& q) {
       TaskSet set;
       set.frames = {frameTask("left_hand", poseOf(s, q, "left_hand")),
                     frameTask("right_hand", poseOf(s, q, "right_hand"))};
       // Setting axes.position makes the test skip its check against the scalar position_tolerance
       // for this task; the right hand sets only axes.rotation and is still checked.
       set.frames[0].axes.position = Vector3d(1e-4, 1e-4, 1e-5);
       set.frames[1].axes.rotation = Vector3d(1e-3, 1e-3, 1e-3);
       set.frames[1].axes.frame = TaskFrame::Base;
       // A posture of all zeros generally disagrees with the random q, so this case also shows
       // that the posture does not keep the frame tasks from converging.
       set.posture = PostureTask{VectorXd::Zero(static_cast<Eigen::Index>(s.getNumJoints())), 1e-2};
       return set;
     }},
};

class SeveralTasks : public ::testing::TestWithParam<TaskCase> {};

// Every task of a reachable set is met, and the reports agree with the tasks'
// poses recomputed from the solution.
TEST_P(SeveralTasks, ReachableTargetsAreAllMet) {
  TaskIKSolver solver(*dualArm());
  // A budget of 0 switches the time limit off, so the attempt count alone ends the search and the
  // outcome does not depend on the machine's speed. One of the two must be set: solve() refuses to
  // run with neither.
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(100);
  std::mt19937 random(7);
  const VectorXd start = VectorXd::Zero(static_cast<Eigen::Index>(solver.getNumJoints()));
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const TaskSet tasks = GetParam().make(solver, randomInLimits(solver, random));
    const TaskIKResult result = solver.solve(tasks, start);
    ASSERT_TRUE(result.converged) << result.message;
    // Has to be an ASSERT, because the loop below indexes result.tasks by the position of the task
    // in the set.
    ASSERT_EQ(result.tasks.size(), tasks.frames.size());
    for (std::size_t k = 0; k < tasks.frames.size(); ++k) {
      const FrameTask& task = tasks.frames[k];
      // Recomputes the pose from the solution alone, then moves it into the task's own reference
      // frame, so that it can be compared with the target and with the error the solver reports.
      Transform pose = poseOf(solver, result.solution, task.link);
      if (!task.relative_to.empty()) {
        pose = poseOf(solver, result.solution, task.relative_to).inverse() * pose;
      }
      const double distance = (pose.translation() - task.target.translation()).norm();
      EXPECT_NEAR(result.tasks[k].position_error, distance, 1e-12);
      EXPECT_TRUE(result.tasks[k].converged);
      // With per-axis tolerances the scalar position_tolerance is not the measure of success, so
      // only the reported error and flag are checked.
      if (!task.axes.position) {
        EXPECT_LT(distance, task.position_tolerance);
      }
    }
    // There is no slack here: an entry may lie on a bound but not beyond it, even by rounding.
    EXPECT_TRUE((result.solution.array() >= solver.getLowerBounds().array()).all());
    EXPECT_TRUE((result.solution.array() <= solver.getUpperBounds().array()).all());
  }
}

INSTANTIATE_TEST_SUITE_P(DualArm, SeveralTasks, ::testing::ValuesIn(kTaskCases),
                         [](const auto& info) { return info.param.name; });

TEST(TaskIK, AnUnreachableTaskIsReportedByName) {
  TaskIKSolver solver(*dualArm());
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(5);
  // 0.3 on every joint is well within the limits, so the left hand's target can be reached.
  const VectorXd q = VectorXd::Constant(static_cast<Eigen::Index>(solver.getNumJoints()), 0.3);
  TaskSet tasks;
  // The right hand stays within 1.05 of the torso axis, so a target at x = 5 leaves an error of at
  // least 3.95, clear of the 3.0 checked below.
  tasks.frames = {
      frameTask("left_hand", poseOf(solver, q, "left_hand")),
      frameTask("right_hand", Transform::fromPositionRPY(Vector3d(5, 0, 0), Vector3d::Zero()))};
  tasks.frames[1].weight = 1e-3;  // the reachable task dominates
  const TaskIKResult result = solver.solve(tasks, VectorXd::Zero(q.size()));
  EXPECT_FALSE(result.converged);
  // No attempt can succeed, so the search uses up all five.
  EXPECT_EQ(result.attempts, 5u);
  EXPECT_NE(result.message.find("right_hand"), std::string::npos) << result.message;
  EXPECT_LT(result.tasks[0].position_error, 0.01);
  EXPECT_FALSE(result.tasks[1].converged);
  EXPECT_GT(result.tasks[1].position_error, 3.0);
}

// ---- Frozen and inactive joints ---------------------------------------------------------

struct FrozenCase {
  std::string name;
  std::vector<std::string> frozen;
  std::vector<std::string> active;  // empty: all
};

// The cases cover freezing alone, an active list alone, and both together, where r_j1 appears in
// both lists.
const FrozenCase kFrozenCases[] = {
    {"Torso", {"torso_joint"}, {}},
    {"WholeLeftArm", {"l_j1", "l_j2", "l_j3", "l_j4", "l_j5", "l_j6"}, {}},
    {"OnlyTheRightArmActive", {}, {"r_j1", "r_j2", "r_j3", "r_j4", "r_j5", "r_j6"}},
    {"ActiveMinusFrozen",
     {"r_j1"},
     {"torso_joint", "r_j1", "r_j2", "r_j3", "r_j4", "r_j5", "r_j6"}},
};

class FrozenJoints : public ::testing::TestWithParam<FrozenCase> {};

// Frozen and inactive entries keep their start value bit for bit, even one
// outside its limits, while the other entries solve the tasks they can.
TEST_P(FrozenJoints, NeverMove) {
  TaskIKSolver solver(*dualArm());
  solver.freeze(GetParam().frozen);
  // An empty list in the case means all joints, so the setter is left uncalled and the solver
  // keeps its default.
  if (!GetParam().active.empty()) solver.setActiveJoints(GetParam().active);
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(20);
  std::mt19937 random(3);
  for (int trial = 0; trial < 10; ++trial) {
    VectorXd start = randomInLimits(solver, random);
    // Entry 0 is torso_joint. In the cases where it may not move, the solver has to hand 2.9 back
    // unchanged instead of clamping it to 2.5.
    start[0] = 2.9;  // the torso outside its limits
    const VectorXd goal = randomInLimits(solver, random);
    TaskSet tasks;
    tasks.frames = {frameTask("left_hand", poseOf(solver, goal, "left_hand")),
                    frameTask("right_hand", poseOf(solver, goal, "right_hand"))};
    // Convergence is not asserted, since the goal was drawn with every joint free and may be out
    // of reach when some are held.
    const TaskIKResult result = solver.solve(tasks, start);
    // Turns the solver's list of moving entries into one flag per joint, so that all the remaining
    // entries can be compared with the start.
    std::vector<bool> moving(static_cast<std::size_t>(start.size()), false);
    for (int entry : solver.getMovingEntries()) moving[static_cast<std::size_t>(entry)] = true;
    for (Eigen::Index i = 0; i < start.size(); ++i) {
      if (!moving[static_cast<std::size_t>(i)]) {
        EXPECT_EQ(result.solution[i], start[i])
            << solver.getJointNames()[static_cast<std::size_t>(i)];
      }
    }
    // Shows that the solver did iterate; returning the start untouched would pass the comparison
    // above without testing anything.
    EXPECT_GT(result.iterations, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(DualArm, FrozenJoints, ::testing::ValuesIn(kFrozenCases),
                         [](const auto& info) { return info.param.name; });

// ---- Refused input and cancellation -----------------------------------------------------

TEST(TaskIK, RefusesBadInput) {
  TaskIKSolver solver(*dualArm());
  const VectorXd q = VectorXd::Zero(static_cast<Eigen::Index>(solver.getNumJoints()));
  // Wraps a single task in a set. Each check below starts again from the good task and spoils one
  // thing, so an exception can be traced to that one input.
  const auto solveWith = [&](FrameTask task, const VectorXd& start) {
    TaskSet tasks;
    tasks.frames = {std::move(task)};
    return solver.solve(tasks, start);
  };
  const FrameTask good = frameTask("left_hand", Transform());
  EXPECT_THROW(solveWith(frameTask("nowhere", Transform()), q), std::invalid_argument);
  EXPECT_THROW(solveWith(frameTask("left_hand", Transform(), "nowhere"), q), std::invalid_argument);
  FrameTask bad = good;
  bad.weight = 0.0;
  EXPECT_THROW(solveWith(bad, q), std::invalid_argument);
  bad = good;
  bad.position_tolerance = std::nan("");
  EXPECT_THROW(solveWith(bad, q), std::invalid_argument);
  bad = good;
  bad.free_axis = 'w';
  EXPECT_THROW(solveWith(bad, q), std::invalid_argument);
  // The robot has 13 joint entries, so a start of size 3 does not fit.
  EXPECT_THROW(solveWith(good, VectorXd::Zero(3)), std::invalid_argument);
  VectorXd nan_start = q;
  nan_start[2] = std::nan("");
  EXPECT_THROW(solveWith(good, nan_start), std::invalid_argument);
  // This set has no frame tasks, which leaves the posture's size, 2 instead of 13, as the thing to
  // refuse.
  TaskSet short_posture;
  short_posture.posture = PostureTask{VectorXd::Zero(2), 1.0};
  EXPECT_THROW(solver.solve(short_posture, q), std::invalid_argument);
  // The valid name comes first on purpose: freezing name by name would leave torso_joint frozen
  // when the unknown name throws.
  EXPECT_THROW(solver.freeze({"torso_joint", "nowhere"}), std::invalid_argument);
  EXPECT_TRUE(solver.getFrozenJoints().empty());  // all or nothing
  EXPECT_THROW(solver.setActiveJoints({"nowhere"}), std::invalid_argument);
  solver.setTimeBudget(0.0);
  EXPECT_THROW(solveWith(good, q), std::invalid_argument);  // no budget would end it

  FrameTask not_finite = good;
  not_finite.target = Transform::fromPositionRPY(Vector3d(std::nan(""), 0, 0), Vector3d::Zero());
  // The time budget is still 0 from above, so without an attempt limit solve() would throw for
  // that reason. A target that is not finite is reported in the result, with the start returned as
  // the solution, and not thrown.
  solver.setMaxAttempts(3);
  const TaskIKResult result = solveWith(not_finite, q);
  EXPECT_FALSE(result.converged);
  EXPECT_EQ(result.message, "Target pose is not finite");
  EXPECT_EQ(result.solution, q);
}

TEST(TaskIK, ASetCancelTokenStopsTheSearchAtItsFirstIteration) {
  TaskIKSolver solver(*dualArm());
  // The token is already set before solve() begins, and the target at x = 5 is out of reach, so
  // cancellation is what ends the search. The first attempt is counted although it runs no
  // iteration.
  auto token = std::make_shared<std::atomic<bool>>(true);
  solver.setCancelToken(token);
  TaskSet tasks;
  tasks.frames = {
      frameTask("left_hand", Transform::fromPositionRPY(Vector3d(5, 0, 0), Vector3d::Zero()))};
  const TaskIKResult result =
      solver.solve(tasks, VectorXd::Zero(static_cast<Eigen::Index>(solver.getNumJoints())));
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.attempts, 1u);
  EXPECT_EQ(result.iterations, 0u);
  // Tests for a prefix only; the message may go on after the word.
  EXPECT_EQ(result.message.rfind("Cancelled", 0), 0u) << result.message;
}

// ---- The differential step --------------------------------------------------------------

class DifferentialStep : public ::testing::Test {
 protected:
  // robot_ must be declared before solver_, because members are built in that order and the solver
  // is made from *robot_.
  DifferentialStep() : robot_(testing::loadExampleRobot("arm7")), solver_(*robot_) {}
  std::shared_ptr<Robot> robot_;
  TaskIKSolver solver_;
};

// Tracking a circle of 0.1 m radius at 0.5 m/s at 1 kHz: the tool stays within
// 1 mm of it, no joint leaves its limits, no velocity exceeds its limit.
TEST_F(DifferentialStep, TracksACircleWithinAMillimetreAndEveryLimit) {
  DifferentialIK step(solver_);
  const auto n = static_cast<Eigen::Index>(solver_.getNumJoints());
  VectorXd q = VectorXd::Zero(n);
  // Eigen's comma initializer needs exactly n values, so this relies on arm7 having nine joint
  // entries.
  q << 0.0, -0.3, 0.0, 1.8, 0.0, 1.6, 0.7, 0.02, 0.02;
  const Transform start = poseOf(solver_, q, "tool");
  TaskSet tasks;
  tasks.frames = {frameTask("tool", start)};
  // The posture is the starting configuration, which gives the joints a preference where the
  // tool's pose alone leaves them free.
  tasks.posture = PostureTask{q, 1e-4};
  // 0.5 / 0.1 gives 5 rad/s, or 0.005 rad per step. The 3000 steps last 3 s and cover 15 rad,
  // about 2.4 turns.
  const double dt = 1e-3, radius = 0.1, speed = 0.5;
  // The centre lies one radius back along x, so angle 0 is the starting position and tracking
  // begins without a jump: the first target is only 0.5 mm away.
  const Vector3d centre = start.translation() - Vector3d(radius, 0, 0);
  double worst = 0.0;
  for (int i = 1; i <= 3000; ++i) {
    const double angle = speed / radius * i * dt;
    const Vector3d point = centre + radius * Vector3d(std::cos(angle), std::sin(angle), 0);
    tasks.frames[0].target =
        Transform::fromPositionQuaternion(point, Eigen::Quaterniond(start.rotation()));
    const VectorXd& v = step.step(q, tasks, dt);
    ASSERT_TRUE((v.cwiseAbs().array() <= step.getVelocityLimits().array() + 1e-9).all()) << i;
    // Integrates with the same dt that was given to step(), so the position checks below apply to
    // the motion the step planned for. Their small margins absorb rounding.
    q += v * dt;
    ASSERT_TRUE((q.array() >= solver_.getLowerBounds().array() - 1e-12).all()) << i;
    ASSERT_TRUE((q.array() <= solver_.getUpperBounds().array() + 1e-12).all()) << i;
    // Compares with the target of this very step, so lag counts as error. The target moves 0.5 mm
    // per step, so trailing by two steps would already use up the 1 mm.
    worst = std::max(worst, (poseOf(solver_, q, "tool").translation() - point).norm());
  }
  EXPECT_LT(worst, 1e-3);
}

// A target far away asks for more than the limits allow: every limit binds,
// the acceleration limit included, and frozen joints get no velocity.
TEST_F(DifferentialStep, KeepsVelocityAccelerationAndPositionLimitsAndFrozenJoints) {
  // joint3 is entry 2 of the vector, the one whose velocity must be exactly 0.0 below.
  solver_.freeze({"joint3"});
  DifferentialIK step(solver_);
  const auto n = static_cast<Eigen::Index>(solver_.getNumJoints());
  // 10.0 over a step of 0.01 s lets each velocity change by at most 0.1 per step.
  VectorXd acceleration = VectorXd::Constant(n, 10.0);
  // Infinity stands for no limit. In the check below it makes this joint's term minus infinity, so
  // maxCoeff() ignores it.
  acceleration[0] = std::numeric_limits<double>::infinity();  // none for joint1
  step.setAccelerationLimits(acceleration);
  VectorXd q = VectorXd::Zero(n);
  // Against the bound of 3.0718 checked below, 0.0018 rad are left, so in one step of 0.01 s
  // joint4 may move up at no more than 0.18 rad/s.
  q[3] = 3.07;  // joint4 just below its upper limit
  TaskSet tasks;
  tasks.frames = {
      frameTask("tool", Transform::fromPositionRPY(Vector3d(-0.5, 0.5, 0.1), Vector3d(1, 2, 3)))};
  const double dt = 0.01;
  // The first step is judged as a start from rest, so its whole velocity counts as the change.
  VectorXd previous = VectorXd::Zero(n);
  for (int i = 0; i < 50; ++i) {
    const VectorXd v = step.step(q, tasks, dt);
    EXPECT_EQ(v[2], 0.0);
    EXPECT_LE(((v - previous).cwiseAbs() - acceleration * dt).maxCoeff(), 1e-9) << i;
    EXPECT_TRUE(v.allFinite());
    EXPECT_LE((v.cwiseAbs() - step.getVelocityLimits()).maxCoeff(), 1e-9) << i;
    q += v * dt;
    EXPECT_LE(q[3], 3.0718 + 1e-12);
    previous = v;
  }
  // A zero dt, a joint vector of the wrong size and acceleration limits of zero are refused, while
  // an infinite limit was accepted above.
  EXPECT_THROW(step.step(q, tasks, 0.0), std::invalid_argument);
  EXPECT_THROW(step.step(VectorXd::Zero(2), tasks, dt), std::invalid_argument);
  EXPECT_THROW(step.setAccelerationLimits(VectorXd::Zero(n)), std::invalid_argument);
}

// A pose relative to another link where both move (shared torso, separate
// arms): one step toward a target 1 mm and 0.01 rad off removes the error to
// first order, which a wrong relative Jacobian does not.
TEST(DifferentialStepRelative, OneStepRemovesASmallRelativeError) {
  TaskIKSolver solver(*dualArm());
  DifferentialIK step(solver);
  std::mt19937 random(5);
  for (int trial = 0; trial < 5; ++trial) {
    // Halving keeps the entries within 1.25 of zero, far enough from the limits of 2.5 that these
    // do not cut the step short.
    VectorXd q = randomInLimits(solver, random) * 0.5;
    // The right hand's pose in the left hand's frame, the same quantity that the task below
    // controls through relative_to.
    const auto relative = [&](const VectorXd& at) {
      return poseOf(solver, at, "left_hand").inverse() * poseOf(solver, at, "right_hand");
    };
    TaskSet tasks;
    // The offset is multiplied on the right, so the 1 mm and the 0.01 rad are measured along the
    // right hand's own axes at q.
    tasks.frames = {frameTask(
        "right_hand",
        relative(q) * Transform::fromPositionRPY(Vector3d(1e-3, 0, 0), Vector3d(0, 0.01, 0)),
        "left_hand")};
    const double dt = 0.01;
    // Removing the error in one step of 0.01 s takes about 0.1 m/s and 1 rad/s between the hands.
    q += step.step(q, tasks, dt) * dt;
    // The next trial jumps to an unrelated q, so the stepper is reset and does not treat it as a
    // continuation of this motion.
    step.reset();
    const Transform reached = relative(q);
    // The error started at 1 mm, so at least nine tenths of it must be gone after the single step.
    EXPECT_LT((reached.translation() - tasks.frames[0].target.translation()).norm(), 1e-4);
  }
}

}  // namespace
}  // namespace yarvel
