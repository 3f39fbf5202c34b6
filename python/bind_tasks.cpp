// TaskIKSolver, DifferentialIK and their tasks and results.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "yarvel/task_ik.hpp"

using namespace yarvel;

namespace {

using RobotPtr = std::shared_ptr<const Robot>;

// Maps the Python argument to the single character stored in the task. None and the empty string
// both give 0, meaning no free axis; 'y' gives the character y. Matching is exact, so 'X' or 'xy'
// raises ValueError.
char freeAxisFrom(const std::optional<std::string>& axis) {
  // The test for a missing value must stay first, because the second half dereferences the
  // optional.
  if (!axis || axis->empty()) return 0;
  if (*axis == "x" || *axis == "y" || *axis == "z") return (*axis)[0];
  throw nb::value_error("free_axis must be 'x', 'y', 'z' or None");
}

/// The frame tasks of a Python sequence, copied into `set` (whose buffers are
/// reused from call to call on this thread).
void fillTasks(const nb::sequence& frames, TaskSet& set) {
  // Taken before the loop so that the vector is resized once.
  const std::size_t count = nb::len(frames);
  // Elements that survive the resize keep their string buffers for the assignments below. Going
  // from three tasks to two destroys the third; going back to three creates a new one.
  set.frames.resize(count);
  std::size_t k = 0;
  // The cast gives a reference to the C++ object inside the Python one, and the assignment copies
  // it, so later edits in Python do not reach the set. An item of another type makes the cast
  // throw, with the items before it already copied; the next successful call overwrites all of
  // them. The order of the sequence is kept.
  for (nb::handle item : frames) set.frames[k++] = nb::cast<const FrameTask&>(item);
}

// Registers the records that go into the solvers and those that come out. FrameTask and
// PostureTask can be built and edited from Python, while FrameTaskReport and TaskIKResult have no
// constructor and only read-only properties.
void bindFrameTask(nb::module_& m) {
  nb::class_<FrameTask>(m, "FrameTask",
                        "A link's pose to reach: in the base link's frame, or relative to "
                        "another link (``relative_to``: the pose of ``link`` in that link's "
                        "frame), with the tolerances and free axis of RobustIKSolver.")
      .def(
          "__init__",
          [](FrameTask* self, const std::string& link, const ShapedPoseArgument& target,
             const std::string& relative_to, double weight, double position_tolerance,
             double orientation_tolerance, const std::optional<std::string>& free_axis,
             bool position_only, bool orientation_only, double gain) {
            // nanobind passes uninitialized storage to a custom __init__, so the object has to be
            // constructed in place before any member is assigned.
            new (self) FrameTask();
            self->link = link;
            // The same conversion and the same non-finite policy as in the target setter, so a
            // pose is treated alike whether it is given at construction or later.
            self->target = poseFromArgument(target, "target", NonFinitePose::Pass);
            self->relative_to = relative_to;
            self->weight = weight;
            self->position_tolerance = position_tolerance;
            self->orientation_tolerance = orientation_tolerance;
            // The axis is checked only here and has no property of its own, so a task with another
            // free axis is made by constructing a new FrameTask.
            self->free_axis = freeAxisFrom(free_axis);
            self->position_only = position_only;
            self->orientation_only = orientation_only;
            self->gain = gain;
          },
          nb::arg("link"), nb::arg("target"), nb::arg("relative_to") = "", nb::arg("weight") = 1.0,
          nb::arg("position_tolerance") = 1e-5, nb::arg("orientation_tolerance") = 1e-5,
          nb::arg("free_axis") = nb::none(), nb::arg("position_only") = false,
          nb::arg("orientation_only") = false, nb::arg("gain") = 1.0,
          "``target`` is a Transform or a 4x4 matrix; ``free_axis`` 'x', 'y', 'z' or None; "
          "``gain`` is the share of the error a DifferentialIK step asks to remove.")
      .def_rw("link", &FrameTask::link)
      .def_rw("relative_to", &FrameTask::relative_to)
      .def_prop_rw(
          "target", [](const FrameTask& task) { return task.target; },
          [](FrameTask& task, const ShapedPoseArgument& target) {
            // Replaces the pose alone; weight, tolerances and modes stay. The getter returns a
            // copy, so a task's pose is changed by assigning to target, not by altering the
            // Transform that was read from it.
            task.target = poseFromArgument(target, "target", NonFinitePose::Pass);
          },
          "The pose to reach (a Transform; set a Transform or a 4x4 matrix).")
      .def_rw("weight", &FrameTask::weight)
      .def_rw("position_tolerance", &FrameTask::position_tolerance)
      .def_rw("orientation_tolerance", &FrameTask::orientation_tolerance)
      .def_rw("position_only", &FrameTask::position_only)
      .def_rw("orientation_only", &FrameTask::orientation_only)
      .def_rw("gain", &FrameTask::gain)
      .def("__repr__", [](const FrameTask& task) {
        // The other frame is shown only when one is set. The conditional mixes a literal with a
        // std::string, and both branches become std::string.
        return "FrameTask(link=" + quoted(task.link) +
               (task.relative_to.empty() ? "" : ", relative_to=" + quoted(task.relative_to)) +
               ", weight=" + formatShort(task.weight) + ")";
      });

  nb::class_<PostureTask>(m, "PostureTask",
                          "A preferred configuration of the whole joint vector with its weight.")
      .def(
          "__init__",
          [](PostureTask* self, const JointVector& target, double weight, double gain) {
            // The braces fill the members by position, so the order target, weight, gain has to
            // agree with PostureTask. The default weight of 1e-3 is a thousandth of the FrameTask
            // default of 1.0, which makes the posture a mild preference beside the frame tasks.
            new (self) PostureTask{target.value, weight, gain};
          },
          nb::arg("target"), nb::arg("weight") = 1e-3, nb::arg("gain") = 1.0)
      .def_rw("target", &PostureTask::target)
      .def_rw("weight", &PostureTask::weight)
      .def_rw("gain", &PostureTask::gain);

  nb::class_<FrameTaskReport>(m, "FrameTaskReport",
                              "How one frame task ended: distance and angle to its target, "
                              "the bounded components, and whether it is within tolerance.")
      .def_ro("converged", &FrameTaskReport::converged)
      .def_ro("position_error", &FrameTaskReport::position_error)
      .def_ro("orientation_error", &FrameTaskReport::orientation_error)
      .def_ro("error_components", &FrameTaskReport::error_components)
      .def("__repr__", [](const FrameTaskReport& report) {
        // Starts from a std::string because the literal and the conditional's character pointer
        // could not be added directly. The error components are left to their property.
        return std::string("FrameTaskReport(converged=") + (report.converged ? "True" : "False") +
               ", position_error=" + formatShort(report.position_error) +
               ", orientation_error=" + formatShort(report.orientation_error) + ")";
      });

  // The solution goes through toArray like the other joint vectors returned in these bindings,
  // while the remaining fields are exposed directly as read-only attributes.
  nb::class_<TaskIKResult>(m, "TaskIKResult", "Outcome of TaskIKSolver.solve.")
      .def_ro("converged", &TaskIKResult::converged)
      .def_prop_ro("solution", [](const TaskIKResult& r) { return toArray(r.solution); })
      .def_ro("tasks", &TaskIKResult::tasks)
      .def_ro("attempts", &TaskIKResult::attempts)
      .def_ro("iterations", &TaskIKResult::iterations)
      .def_ro("elapsed", &TaskIKResult::elapsed)
      .def_ro("cancelled", &TaskIKResult::cancelled)
      .def_ro("message", &TaskIKResult::message)
      .def("__repr__", [](const TaskIKResult& r) {
        return std::string("TaskIKResult(converged=") + (r.converged ? "True" : "False") +
               ", attempts=" + std::to_string(r.attempts) + ", message=" + quoted(r.message) + ")";
      });
}

// Builds a new set for each call of TaskIKSolver.solve, whereas DifferentialIK.step refills one
// kept per thread. It reads Python objects, so the caller must hold the GIL.
TaskSet taskSet(const nb::sequence& frames, const std::optional<PostureTask>& posture) {
  TaskSet set;
  fillTasks(frames, set);
  set.posture = posture;
  return set;
}

// The two classes divide the work: TaskIKSolver runs a whole search in one const call, while
// DifferentialIK is constructed from such a solver and carries state from step to step, which
// reset clears.
void bindSolvers(nb::module_& m) {
  nb::class_<TaskIKSolver>(
      m, "TaskIKSolver",
      "IK with several frame tasks over the whole robot at once: every task within its "
      "tolerances, joint limits as bounds, a posture in the tasks' null space, frozen joints and "
      "a subset of active joints; restarts from random in-limit starts within a time and an "
      "attempt budget. The robot is copied at construction; solve may run on several threads.")
      .def(
          "__init__",
          [](TaskIKSolver* self, const RobotPtr& robot, const std::string& base_link) {
            // The next line dereferences the pointer, so a null one has to end here as a
            // ValueError, before anything is constructed.
            if (!robot) throw nb::value_error("robot must not be None");
            new (self) TaskIKSolver(*robot, base_link);
          },
          nb::arg("robot"), nb::arg("base_link") = "")
      .def_prop_ro("joint_names", &TaskIKSolver::getJointNames,
                   "Name of each entry of the whole joint vector.")
      .def_prop_ro("num_joints", &TaskIKSolver::getNumJoints)
      .def("freeze", &TaskIKSolver::freeze, nb::arg("names"),
           "Keeps these joints at their start values in every solve and step.")
      .def("unfreeze_all", &TaskIKSolver::unfreezeAll)
      .def_prop_ro("frozen_joints", &TaskIKSolver::getFrozenJoints)
      .def_prop_rw("active_joints", &TaskIKSolver::getActiveJoints, &TaskIKSolver::setActiveJoints,
                   "Joints solves may move ([]: all); the others behave as frozen.")
      .def_prop_rw("time_budget", &TaskIKSolver::getTimeBudget, &TaskIKSolver::setTimeBudget)
      .def_prop_rw("max_attempts", &TaskIKSolver::getMaxAttempts, &TaskIKSolver::setMaxAttempts)
      .def_prop_rw("max_iterations", &TaskIKSolver::getMaxIterations,
                   &TaskIKSolver::setMaxIterations)
      .def_prop_rw("random_seed", &TaskIKSolver::getRandomSeed, &TaskIKSolver::setRandomSeed)
      .def_prop_ro("lower_bounds",
                   [](const TaskIKSolver& s) { return toArray(s.getLowerBounds()); })
      .def_prop_ro("upper_bounds",
                   [](const TaskIKSolver& s) { return toArray(s.getUpperBounds()); })
      .def(
          "solve",
          [](const TaskIKSolver& solver, const nb::sequence& frames, const JointVector& q0,
             const std::optional<PostureTask>& posture) {
            // Must come before the GIL is released, because walking the sequence and casting its
            // items touches Python objects. From here on the solve works on C++ copies of the
            // tasks, and another Python thread may edit the originals meanwhile.
            const TaskSet set = taskSet(frames, posture);
            // Lets other Python threads run during the solve. The destructor takes the GIL back
            // when the lambda ends, also on an exception, so nanobind holds it again when it
            // converts the result or raises the error.
            nb::gil_scoped_release release;
            return solver.solve(set, q0.value);
          },
          nb::arg("tasks"), nb::arg("q0"), nb::arg("posture") = nb::none(),
          "Solves every FrameTask of ``tasks`` from ``q0`` (the whole joint vector). Raises "
          "ValueError for an unknown link, a bad weight or tolerance, a wrong-length start.");

  nb::class_<DifferentialIK>(
      m, "DifferentialIK",
      "One differential-IK step per control period: the joint velocities of one QP that move "
      "every frame task toward its target over dt within the position, velocity (URDF) and "
      "optional acceleration limits. Allocates nothing per step once warm; one per loop.")
      .def(nb::init<const TaskIKSolver&>(), nb::arg("solver"))
      .def_prop_rw("damping", &DifferentialIK::getDamping, &DifferentialIK::setDamping)
      .def_prop_rw(
          "acceleration_limits",
          [](const DifferentialIK& d) { return toArray(d.getAccelerationLimits()); },
          [](DifferentialIK& d, const JointVector& limits) {
            // Takes the vector out of the argument wrapper; the getter above goes the other way
            // through toArray.
            d.setAccelerationLimits(limits.value);
          })
      .def_prop_ro("velocity_limits",
                   [](const DifferentialIK& d) { return toArray(d.getVelocityLimits()); })
      .def("reset", &DifferentialIK::reset, "Forgets the previous velocity.")
      .def(
          "step",
          [](DifferentialIK& step, const JointVector& q, const nb::sequence& frames, double dt,
             const std::optional<PostureTask>& posture) {
            // One set per thread, shared by every DifferentialIK stepped on that thread. This
            // works because its frames and posture are both overwritten before each use, and it
            // lets the buffers be reused from one control period to the next.
            thread_local TaskSet set;
            fillTasks(frames, set);
            // Assigned even when the argument is None, since that clears the posture left by the
            // previous call; otherwise a step without a posture would still be pulled toward the
            // old one.
            set.posture = posture;
            // The name step is the solver object here, followed by its method of the same name.
            // Unlike TaskIKSolver.solve, this call keeps the GIL throughout.
            return toArray(step.step(q.value, set, dt));
          },
          nb::arg("q"), nb::arg("tasks"), nb::arg("dt"), nb::arg("posture") = nb::none(),
          "Joint velocities for one period ``dt`` at ``q``.");
}

}  // namespace

// Tasks and solvers are registered together because nanobind looks the types up at call time:
// without the records, solve could neither read a FrameTask nor return a TaskIKResult.
void bind_tasks(nb::module_& m) {
  bindFrameTask(m);
  bindSolvers(m);
}
