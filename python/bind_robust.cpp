// Bindings of RobustIKSolver: its construction, settings by family, and the
// single, batch and path solves run without the interpreter lock.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "busy_solvers.hpp"
#include "ik_arrays.hpp"
#include "interrupts.hpp"
#include "log_forwarding.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/transform.hpp"

using namespace yarvel;

namespace {

// Solves on the caller's own solver, unlike solveBatch and solvePath, which work on a snapshot.
// The order is fixed by the interpreter lock: Python arguments are converted first, the search
// runs on C++ values alone, and log records are forwarded once it has returned.
RobustIKResult solveRobust(RobustIKSolver& solver, const ShapedPoseArgument& target,
                           const OptionalJointValues& q0) {
  // NonFinitePose::Pass lets a NaN or infinite target through to the solver, where it ends as a
  // result with converged False instead of an exception. The conversion comes before the busy
  // mark, so a target that is refused leaves the solver unmarked.
  const Transform pose = poseFromArgument(target, "target", NonFinitePose::Pass);
  // The mark lasts as long as this named object, to the end of the function, and is also released
  // when the search throws. An unnamed temporary would be gone before the search began.
  const BusySolving busy(solver);
  // The 1 stands for a single search in the estimate of the longest work. The lambda may capture
  // by reference because the captured locals live until runInterruptibly has returned.
  RobustIKResult result = runInterruptibly(solver, longestWork(solver, 1),
                                           [&] { return solver.solveDetailed(pose, q0.values); });
  forwardQueuedLogRecords();
  return result;
}

/// A copy of `solver` to work on without the lock: its settings, warm start
/// and chain snapshot as they are now.
RobustIKSolver snapshotOf(const RobustIKSolver& solver) {
  // The check has to come before the copy: a solve in progress on another thread may be changing
  // the very state that the copy constructor reads. Once copied, the original is free again, and
  // setting changes made to it during a long batch or path do not reach the running work.
  refuseWhileSolving(solver);
  return RobustIKSolver(solver);
}

// All input is converted and checked before the snapshot is taken, so bad shapes raise without any
// solving. The workers then use only the snapshot and the C++ vectors, and the results become
// arrays at the end, with the interpreter lock held again.
BatchIKResult solveBatch(const RobustIKSolver& solver, const Float64Array& poses,
                         const std::optional<Float64Array>& q0, std::size_t first_index) {
  const std::vector<Transform> targets = posesFromArray(poses);
  // The final true allows one guess per pose as well as a single shared one; solvePath passes
  // false because only its first point takes a guess from the caller.
  const std::vector<Eigen::VectorXd> guesses =
      guessesFromArray(q0, targets.size(), solver.getNumJoints(), true);
  RobustIKSolver snapshot = snapshotOf(solver);
  // first_index shifts the index that selects each pose's random seed. With 100 poses cut into two
  // calls of 50, the second call passes first_index 50, so its pose 3 is solved as index 53, just
  // as in one call with all 100.
  const std::vector<RobustIKResult> results =
      runInterruptibly(snapshot, longestWork(snapshot, targets.size()),
                       [&] { return snapshot.solveBatch(targets, guesses, first_index); });
  forwardQueuedLogRecords();
  // The joint count is passed separately because an empty list of results has no solution from
  // which a column count could be read.
  return toArrays(results, snapshot.getNumJoints());
}

// Follows the same steps as solveBatch, with two additions: an optional Python callback that is
// called from inside the unlocked run, and a final repacking of the solver's PathIKResult into the
// array form that Python sees.
PathIKResultArrays solvePath(const RobustIKSolver& solver, const Float64Array& poses,
                             const std::optional<Float64Array>& q0, std::size_t first_index,
                             const std::optional<nb::callable>& progress) {
  const std::vector<Transform> targets = posesFromArray(poses);
  const std::vector<Eigen::VectorXd> guesses =
      guessesFromArray(q0, targets.size(), solver.getNumJoints(), false);
  // From here on the work uses the copy, so the caller's solver is not marked busy while the path
  // runs, and a progress callback can read or change its settings without affecting this path.
  RobustIKSolver snapshot = snapshotOf(solver);
  // The callback runs on the path's thread with the lock taken; what it raises
  // stops the path and is raised again here, once the path has returned.
  std::exception_ptr raised;
  // Stays empty when progress is None, and is handed to solvePath in that state. When set, it
  // refers to progress and raised by reference, which holds because both outlive the run within
  // this function.
  PathProgress callback;
  if (progress) {
    callback = [&progress, &raised](std::size_t index, const RobustIKResult& point) {
      // The path runs without the interpreter lock, so it must be taken before any Python object
      // is touched. Declaring it ahead of the try block also means that answer, which owns a
      // Python reference, is destroyed while the lock is still held.
      const nb::gil_scoped_acquire acquire;
      try {
        const nb::object answer = (*progress)(index, point);
        // A callback without a return statement gives None, which counts as "go on"; otherwise the
        // answer has to convert to bool. The conversion stands inside the try, so an answer that
        // cannot be converted is handled like an exception raised by the callback itself.
        return answer.is_none() || nb::cast<bool>(answer);
      } catch (...) {
        // The exception is stored and not allowed to unwind through the solver's loop. Returning
        // false then ends the path the ordinary way, and the rethrow happens after the run, back
        // on the calling side.
        raised = std::current_exception();
        return false;
      }
    };
  }
  // A point may be searched twice (the jump guard's second search).
  const PathIKResult path =
      runInterruptibly(snapshot, longestWork(snapshot, 2 * targets.size()), [&] {
        // No guess is expressed as an empty vector, which leaves the choice of the starting point
        // to the solver. Otherwise the list holds the one guess for the first point, since a guess
        // per pose was ruled out above.
        return snapshot.solvePath(targets, guesses.empty() ? Eigen::VectorXd() : guesses.front(),
                                  first_index, callback);
      });
  // Forwarding comes before the rethrow, so the log records of a path that was ended by a raising
  // callback are still delivered.
  forwardQueuedLogRecords();
  // After an exception the points solved so far are dropped, and the caller gets only the
  // exception. A callback that returns False leaves raised empty, so the shortened path is
  // converted and returned as usual.
  if (raised) std::rethrow_exception(raised);
  PathIKResultArrays arrays;
  arrays.points = toArrays(path.points, snapshot.getNumJoints());
  // The Map only views the vector's memory, but assigning it to a VectorXd copies the numbers.
  // That copy is required, as path is destroyed when this function returns. An empty vector gives
  // an array of length 0.
  arrays.joint_jumps = Eigen::Map<const Eigen::VectorXd>(
      path.joint_jumps.data(), static_cast<Eigen::Index>(path.joint_jumps.size()));
  arrays.max_joint_jump = path.max_joint_jump;
  arrays.discontinuities = path.discontinuities;
  return arrays;
}

// ---- Task tolerances, the free axis and the cone ----

std::optional<Eigen::Vector3d> axisValues(const std::optional<std::vector<double>>& values,
                                          const char* name) {
  // A missing group stays missing, which is how the solver is told to keep the norm tolerance for
  // it. Only the count is checked here: [0.001, 0.001] for position raises "position takes 3
  // values (x, y, z), got 2", while the numbers themselves are passed on unchanged.
  if (!values) return std::nullopt;
  if (values->size() != 3) {
    throw nb::value_error(
        (std::string(name) + " takes 3 values (x, y, z), got " + std::to_string(values->size()))
            .c_str());
  }
  return Eigen::Vector3d((*values)[0], (*values)[1], (*values)[2]);
}

// The match is exact and case-sensitive, so "Base" raises. There is no fallback frame, because
// tolerances silently applied along the wrong axes would be hard to notice.
TaskFrame taskFrame(const std::string& frame) {
  if (frame == "target") return TaskFrame::Target;
  if (frame == "base") return TaskFrame::Base;
  throw nb::value_error(("frame must be 'target' or 'base', got '" + frame + "'").c_str());
}

// Shared by the set_tolerances method and the constructor, which calls it on its not yet published
// solver; the busy check matters for the first use only.
void setTolerances(RobustIKSolver& solver, const std::optional<std::vector<double>>& position,
                   const std::optional<std::vector<double>>& rotation, const std::string& frame) {
  refuseWhileSolving(solver);
  // The whole set is replaced on each call, never merged. Setting position in one call and
  // rotation in the next passes an absent position the second time, so both must be given together
  // to hold together. The three conversions run before the setter, and a wrong length or frame
  // name therefore leaves the old tolerances in place.
  solver.setTaskTolerances(
      {axisValues(position, "position"), axisValues(rotation, "rotation"), taskFrame(frame)});
}

// The reverse of setTolerances: the keys match its keyword names, so the dict can be passed back
// as set_tolerances(**tolerances). It is built anew on each read, and editing it does not change
// the solver.
nb::dict tolerancesOf(const RobustIKSolver& solver) {
  const TaskTolerances& tolerances = solver.getTaskTolerances();
  // The return type is spelled out because the two branches yield different types, None and a
  // tuple, which a lambda cannot deduce to one.
  const auto values = [](const std::optional<Eigen::Vector3d>& v) -> nb::object {
    if (!v) return nb::none();
    return nb::make_tuple((*v)[0], (*v)[1], (*v)[2]);
  };
  nb::dict out;
  out["position"] = values(tolerances.position);
  out["rotation"] = values(tolerances.rotation);
  out["frame"] = tolerances.frame == TaskFrame::Target ? "target" : "base";
  return out;
}

// Translates between Python's None or a one-letter string and the solver's single char, where the
// value 0 means that no axis is free. freeAxisOf does the reverse.
void setFreeAxis(RobustIKSolver& solver, const std::optional<std::string>& axis) {
  refuseWhileSolving(solver);
  if (!axis) {
    solver.setFreeRotationAxis(0);
    return;
  }
  // Whole strings are compared, not first letters, so "xy" and the empty string are both refused.
  // This is what guarantees that taking character 0 below yields exactly the axis that was asked
  // for.
  if (*axis != "x" && *axis != "y" && *axis != "z") {
    throw nb::value_error(
        ("free_rotation_axis must be 'x', 'y', 'z' or None, got '" + *axis + "'").c_str());
  }
  solver.setFreeRotationAxis((*axis)[0]);
}

std::optional<std::string> freeAxisOf(const RobustIKSolver& solver) {
  const char axis = solver.getFreeRotationAxis();
  if (axis == 0) return std::nullopt;
  // The count-and-character constructor makes a string of length 1 from the char, for example "z",
  // which setFreeAxis accepts again.
  return std::string(1, axis);
}

// A cone brings its own free axis, so removing one means clearing that axis too.
void setConeAngle(RobustIKSolver& solver, const std::optional<double>& angle) {
  refuseWhileSolving(solver);
  if (angle) {
    // The angle goes to the solver as given; its range is not checked in this function.
    solver.setCone(*angle);
  } else if (solver.getCone()) {
    // Reached only when a cone is set. Without that condition, assigning None to cone would also
    // erase a free axis that had been chosen on its own, such as free_rotation_axis 'x'.
    solver.setFreeRotationAxis(0);
  }
}

std::string robustSolverRepr(const RobustIKSolver& solver) {
  return "RobustIKSolver(num_joints=" + std::to_string(solver.getNumJoints()) + ", base_link='" +
         solver.getBaseLink() + "', end_link='" + solver.getEndLink() + "')";
}

// The returned pointers refer to string literals, which live for the whole program. Automatic
// shares its label with default, so a value outside the enumeration also reads as "auto" and no
// path leaves the function without a return.
const char* budgetClockName(BudgetClock clock) {
  switch (clock) {
    case BudgetClock::Wall:
      return "wall";
    case BudgetClock::ThreadCpu:
      return "thread_cpu";
    case BudgetClock::Automatic:
    default:
      return "auto";
  }
}

// Accepts exactly the three names that budgetClockName returns, so a value read from the property
// can always be assigned back. A new clock has to be added to both functions and to the error
// text.
BudgetClock budgetClockFromName(const std::string& name) {
  if (name == "auto") return BudgetClock::Automatic;
  if (name == "wall") return BudgetClock::Wall;
  if (name == "thread_cpu") return BudgetClock::ThreadCpu;
  throw nb::value_error(
      ("budget_clock must be 'auto', 'wall' or 'thread_cpu', not '" + name + "'").c_str());
}

// One table serves both directions, name to mode and mode to name, which keeps them from drifting
// apart. It is built on the first call and lives until the program ends, so returning a reference
// is valid. A new mode needs a row here and a mention in the error text of solutionModeFromName.
const std::vector<std::pair<std::string, SolutionMode>>& solutionModeNames() {
  static const std::vector<std::pair<std::string, SolutionMode>> names{
      {"speed", SolutionMode::Speed},
      {"distance", SolutionMode::Distance},
      {"manipulability", SolutionMode::Manipulability},
      {"posture", SolutionMode::Posture}};
  return names;
}

SolutionMode solutionModeFromName(const std::string& name) {
  for (const auto& [text, mode] : solutionModeNames()) {
    if (text == name) return mode;
  }
  throw nb::value_error(("solution_mode must be 'speed', 'distance', 'manipulability' or "
                         "'posture', got '" +
                         name + "'")
                            .c_str());
}

// Scans the same table by mode. A mode that has no row falls through to "speed", so reading the
// property does not throw even then.
std::string solutionModeName(SolutionMode mode) {
  for (const auto& [text, value] : solutionModeNames()) {
    if (value == mode) return text;
  }
  return "speed";
}

// ---- Collision-free solutions -------------------------------------------------------------
//
// The checker is a yarvel.CollisionChecker, which exists only where the collision component is
// built; this file reaches it through its for_chain() only, so it builds without it. The solver
// object keeps the checker and q_rest as attributes, for the property and for pickling.

constexpr const char* kCheckerAttribute = "_collision_checker";
// Both attributes are set on the Python object, not in the C++ solver. They exist because the
// solver keeps only the query made from the checker, from which the checker and q_rest could not
// be handed back.
constexpr const char* kRestAttribute = "_collision_q_rest";

/// The chain query `checker` (None: no checking) gives for `solver`'s chain.
std::shared_ptr<CollisionQuery> queryFromChecker(const RobustIKSolver& solver, nb::handle checker,
                                                 nb::handle q_rest) {
  // A null query is the solver's way of having no collision checking, so None needs no separate
  // call.
  if (checker.is_none()) return nullptr;
  // The test is for the method, not the class, since the class may not be built in. Any object
  // that offers for_chain gets through here; what it returns is checked further down.
  if (!nb::hasattr(checker, "for_chain")) {
    throw nb::type_error("collision_checker must be a yarvel.CollisionChecker or None");
  }
  // The query is made for this solver's own base and end link, so it belongs to one chain and
  // cannot be shared with a solver for another. A q_rest of None is passed along as None, leaving
  // the default to the checker.
  const nb::object made =
      checker.attr("for_chain")(solver.getBaseLink(), solver.getEndLink(), q_rest);
  std::shared_ptr<CollisionQuery> query;
  // try_cast reports a wrong type by returning false, which allows a clearer message than a cast
  // error. The second test is needed because None can convert to an empty shared_ptr: without it,
  // a for_chain that returned None would quietly switch checking off although a checker had been
  // given.
  if (!nb::try_cast(made, query) || !query) {
    throw nb::type_error("collision_checker.for_chain() did not return a CollisionQuery");
  }
  return query;
}

// Takes the Python object and not a solver reference, because the attributes have to be set on
// that object as well as the query on the C++ solver inside it.
void setCheckerOf(nb::handle self, nb::handle checker, nb::handle q_rest) {
  auto& solver = nb::cast<RobustIKSolver&>(self);
  refuseWhileSolving(solver);
  // The query is made in full before the solver is touched. If for_chain raises, the solver keeps
  // its former query and the two attributes below still describe it. The margin is passed again
  // unchanged, as the solver takes query and margin in one call.
  solver.setCollisionQuery(queryFromChecker(solver, checker, q_rest), solver.getSafetyMargin());
  nb::setattr(self, kCheckerAttribute, checker);
  nb::setattr(self, kRestAttribute, q_rest);
}

// Covers a solver object on which the attributes were never set: the property then reads as None
// instead of raising AttributeError.
nb::object attributeOr(nb::handle self, const char* name) {
  return nb::hasattr(self, name) ? nb::getattr(self, name) : nb::none();
}

void setSafetyMargin(RobustIKSolver& solver, double margin) {
  refuseWhileSolving(solver);
  // The isfinite test is what catches NaN, since NaN < 0.0 is false and would get through the
  // second test alone. Zero is accepted.
  if (!std::isfinite(margin) || margin < 0.0) {
    throw nb::value_error("safety_margin must be finite and >= 0");
  }
  // Hands back the query already in use, possibly null, so only the margin changes and for_chain
  // is not called again.
  solver.setCollisionQuery(solver.getCollisionQuery(), margin);
}

CollisionAvoidance avoidanceFromName(const std::string& name) {
  if (name == "constraint") return CollisionAvoidance::Constraint;
  if (name == "repulsion") return CollisionAvoidance::Repulsion;
  throw nb::value_error(
      ("collision_avoidance must be 'constraint' or 'repulsion', got '" + name + "'").c_str());
}

std::string avoidanceName(CollisionAvoidance avoidance) {
  return avoidance == CollisionAvoidance::Repulsion ? "repulsion" : "constraint";
}

/// A solver with every setting given by keyword (the defaults are the solver's own).
void constructRobustSolver(
    RobustIKSolver* solver, std::shared_ptr<const Robot> robot, const std::string& end_link,
    const std::string& base_link, double time_budget, std::size_t max_attempts,
    double position_tolerance, double orientation_tolerance, std::uint64_t random_seed,
    bool distance_mode, std::size_t num_threads, const std::optional<SolverConfig>& solver_config,
    const std::string& budget_clock, const std::string& solution_mode, double max_joint_jump,
    const std::optional<std::vector<double>>& position_tolerances,
    const std::optional<std::vector<double>>& rotation_tolerances,
    const std::string& tolerance_frame, const std::optional<std::string>& free_rotation_axis,
    const std::optional<double>& cone, nb::handle collision_checker, double safety_margin,
    const std::string& collision_avoidance, nb::handle collision_q_rest) {
  // All settings go to a local solver first. When any of them is refused, the exception leaves
  // before the object's storage has been written, and the local is cleaned up normally, so no
  // half-configured solver can be seen from Python.
  RobustIKSolver built(std::move(robot), end_link, base_link);
  built.setTimeBudget(time_budget);
  built.setMaxAttempts(max_attempts);
  built.setPositionTolerance(position_tolerance);
  built.setOrientationTolerance(orientation_tolerance);
  built.setRandomSeed(random_seed);
  built.setSolutionMode(solutionModeFromName(solution_mode));
  // Called only for true and after the solution mode, so the default of false sends nothing to the
  // solver and whatever solution_mode chose stands.
  if (distance_mode) built.setDistanceMode(true);
  built.setMaxJointJump(max_joint_jump);
  built.setNumThreads(num_threads);
  built.setBudgetClock(budgetClockFromName(budget_clock));
  if (solver_config) built.setSolverConfig(*solver_config);
  // Called even when both groups are None, because the frame name must be checked and stored for a
  // free axis too. It comes before the axis and the cone since rotation tolerances and a free axis
  // replace one another: whichever is set last holds. With several given, the axis overrides the
  // rotation tolerances, and the cone, which frees 'z', overrides the axis.
  setTolerances(built, position_tolerances, rotation_tolerances, tolerance_frame);
  if (free_rotation_axis) setFreeAxis(built, free_rotation_axis);
  if (cone) setConeAngle(built, cone);
  // Checks the margin early: a negative or NaN value raises here, before the checker is asked to
  // build a query. The margin is then passed a second time, together with the query.
  setSafetyMargin(built, safety_margin);
  built.setCollisionAvoidance(avoidanceFromName(collision_avoidance));
  built.setCollisionQuery(queryFromChecker(built, collision_checker, collision_q_rest),
                          safety_margin);
  // nanobind calls __init__ with storage that is allocated but holds no object yet, so the
  // finished solver is move-constructed into it. Plain assignment would treat the raw memory as a
  // live solver.
  new (solver) RobustIKSolver(std::move(built));
  // __init__ receives only the C++ pointer, so the Python object that owns it has to be looked up
  // before attributes can be set on it. What is stored is what the caller passed, including None.
  const nb::handle self = nb::find(solver);
  nb::setattr(self, kCheckerAttribute, collision_checker);
  nb::setattr(self, kRestAttribute, collision_q_rest);
}

using RobustClass = nb::class_<RobustIKSolver, IKSolver>;

/// The constructor, every setting a keyword.
void defConstruction(RobustClass& cls) {
  // The nb::arg entries are matched to the parameters of constructRobustSolver by position, not by
  // name. Swapping two neighbours of the same type, such as the two tolerances, would still
  // compile and silently exchange their meaning, so a new keyword must go to the same place in
  // both lists.
  cls.def("__init__", &constructRobustSolver, nb::arg("robot"), nb::arg("end_link"),
          nb::arg("base_link") = "", nb::kw_only(),
          nb::arg("time_budget") = RobustIKSolver::kDefaultTimeBudget, nb::arg("max_attempts") = 0,
          nb::arg("position_tolerance") = RobustIKSolver::kDefaultTolerance,
          nb::arg("orientation_tolerance") = RobustIKSolver::kDefaultTolerance,
          nb::arg("random_seed") = 0, nb::arg("distance_mode") = false, nb::arg("num_threads") = 0,
          nb::arg("solver_config") = nb::none(), nb::arg("budget_clock") = "auto",
          nb::arg("solution_mode") = "speed",
          nb::arg("max_joint_jump") = RobustIKSolver::kDefaultMaxJointJump,
          nb::arg("position_tolerances") = nb::none(), nb::arg("rotation_tolerances") = nb::none(),
          nb::arg("tolerance_frame") = "target", nb::arg("free_rotation_axis") = nb::none(),
          nb::arg("cone") = nb::none(), nb::arg("collision_checker") = nb::none(),
          nb::arg("safety_margin") = 0.0, nb::arg("collision_avoidance") = "constraint",
          nb::arg("collision_q_rest") = nb::none(),
          "Solver for the chain from base_link (empty: the root) to end_link; the keywords\n"
          "set the properties of the same names (solver_config None: the per-attempt\n"
          "defaults); position_tolerances, rotation_tolerances and tolerance_frame are\n"
          "set_tolerances(position=..., rotation=..., frame=...). Raises ValueError for a\n"
          "link not in the robot, a negative time budget or a tolerance set_tolerances,\n"
          "free_rotation_axis or cone refuses.\n"
          "collision_checker (a yarvel.CollisionChecker) makes the solver reject solutions\n"
          "in collision: it asks the checker for its chain's query, the other joints at\n"
          "collision_q_rest (a whole-robot vector, default zeros), as set_collision_checker.");
}

/// Collision-free solutions: the checker, the safety margin and the avoidance.
void defCollisionChecking(RobustClass& cls) {
  // The lambdas here that deal with the checker take self as a handle, since they need the Python
  // object's attributes. The .none() mark lets None through for checker, an argument without a
  // default, so that turning checking off has to be written out.
  cls.def(
         "set_collision_checker",
         [](nb::handle self, nb::handle checker, nb::handle q_rest) {
           setCheckerOf(self, checker, q_rest);
         },
         nb::arg("checker").none(), nb::arg("q_rest") = nb::none(),
         "Solutions closer than safety_margin to a collision (self-collision or an obstacle of\n"
         "the checker) are rejected and the search goes on; None turns checking off. The\n"
         "joints outside the chain stay at q_rest (a whole-robot vector in\n"
         "checker.joint_names order, default zeros). The obstacles are copied as they are\n"
         "now: call again after changing them.")
      .def_prop_ro(
          "collision_checker", [](nb::handle self) { return attributeOr(self, kCheckerAttribute); },
          "The CollisionChecker given to the solver, or None.")
      .def_prop_ro(
          "collision_q_rest", [](nb::handle self) { return attributeOr(self, kRestAttribute); },
          "The whole-robot joint values of the joints outside the chain, or None (zeros).")
      .def_prop_rw("safety_margin", &RobustIKSolver::getSafetyMargin, &setSafetyMargin,
                   "Smallest accepted distance of a checked pair, metres (default 0).")
      .def_prop_rw(
          "collision_avoidance",
          [](const RobustIKSolver& s) { return avoidanceName(s.getCollisionAvoidance()); },
          [](RobustIKSolver& s, const std::string& name) {
            // A setter that converts its value cannot use whenIdle directly, so it makes the busy
            // check itself. The name is converted before the solver's setter runs, and an unknown
            // one leaves the old choice in force.
            refuseWhileSolving(s);
            s.setCollisionAvoidance(avoidanceFromName(name));
          },
          "How collision-aware steps avoid contacts: 'constraint' (default) or 'repulsion'.")
      .def_ro_static("clearance_window", &RobustIKSolver::kClearanceWindow,
                     "Results report clearances under safety_margin plus this, metres.");
}

/// The norm and per-axis tolerances, the free axis and the cone.
void defTolerances(RobustClass& cls) {
  // Setters that pass a plain value straight to the solver are wrapped in whenIdle, while
  // setTolerances, setFreeAxis and setConeAngle call refuseWhileSolving themselves. A new writable
  // property needs one or the other, as a search may be reading the settings on another thread
  // without the interpreter lock.
  cls.def_prop_rw("position_tolerance", &RobustIKSolver::getPositionTolerance,
                  whenIdle(&RobustIKSolver::setPositionTolerance),
                  "Largest accepted distance to the target, metres (default 1e-5).")
      .def_prop_rw("orientation_tolerance", &RobustIKSolver::getOrientationTolerance,
                   whenIdle(&RobustIKSolver::setOrientationTolerance),
                   "Largest accepted rotation angle to the target, radians (default 1e-5).")
      .def("set_tolerances", &setTolerances, nb::kw_only(), nb::arg("position") = nb::none(),
           nb::arg("rotation") = nb::none(), nb::arg("frame") = "target",
           "Per-axis tolerances of the pose error along the axes of frame ('target': the "
           "target pose's, or 'base'): position (x, y, z) in metres and rotation (about x, y, z) "
           "in radians; float('inf') leaves a component free. A group given None keeps its norm "
           "tolerance (position_tolerance: the distance; orientation_tolerance: the angle). "
           "Rotation tolerances replace free_rotation_axis and cone. With exactly one infinite "
           "rotation entry the other two bound the tilt of that axis. Raises ValueError for a "
           "value that is NaN, zero or negative, a length other than 3, or another frame.")
      .def_prop_ro("tolerances", &tolerancesOf,
                   "The per-axis tolerances as a dict: position and rotation (tuples, or None "
                   "for the norm tolerance) and frame.")
      .def_prop_rw("free_rotation_axis", &freeAxisOf, &setFreeAxis,
                   "'x', 'y' or 'z': the rotation about that axis of the tolerance frame (the "
                   "target's by default) is free and the axis's tilt is bounded by "
                   "orientation_tolerance (a suction cup, a drill); None (default): no free "
                   "axis. Replaces per-axis rotation tolerances. Raises ValueError for another "
                   "value.")
      .def_prop_rw(
          "cone", [](const RobustIKSolver& s) { return s.getCone(); }, &setConeAngle,
          "A cone, radians: the tilt of the frame's z axis within this angle and the "
          "rotation about z free (sets free_rotation_axis to 'z'); None (default): no "
          "cone (setting None removes the cone and its free axis). Raises ValueError "
          "unless 0 < angle <= pi.");
}

/// The budgets that end a search, and its seed.
void defBudgets(RobustClass& cls) {
  cls.def_prop_rw("time_budget", &RobustIKSolver::getTimeBudget,
                  whenIdle(&RobustIKSolver::setTimeBudget),
                  "Time budget of a search on budget_clock, seconds (default 0.005); 0 means "
                  "the attempt budget alone. Raises ValueError when negative or NaN.")
      .def_prop_rw(
          "budget_clock",
          [](const RobustIKSolver& solver) { return budgetClockName(solver.getBudgetClock()); },
          [](RobustIKSolver& solver, const std::string& name) {
            refuseWhileSolving(solver);
            solver.setBudgetClock(budgetClockFromName(name));
          },
          "Clock of time_budget: 'wall' (real time: a control loop's deadline; on a busy "
          "machine the answer depends on the load), 'thread_cpu' (the solving thread's CPU "
          "time: the same work however busy the machine is), or 'auto' (default): wall for "
          "solve, thread_cpu for solve_batch and solve_path.")
      .def_prop_rw("max_attempts", &RobustIKSolver::getMaxAttempts,
                   whenIdle(&RobustIKSolver::setMaxAttempts),
                   "Largest number of attempts of a search; 0 (default): no limit but time.")
      .def_prop_rw("random_seed", &RobustIKSolver::getRandomSeed,
                   whenIdle(&RobustIKSolver::setRandomSeed),
                   "Seed of the restart generator; the same seed gives the same answers.");
}

/// Which solution a search returns, and the objectives that shape it.
void defSolutionChoice(RobustClass& cls) {
  cls.def_prop_rw("distance_mode", &RobustIKSolver::getDistanceMode,
                  whenIdle(&RobustIKSolver::setDistanceMode),
                  "Search the whole budget and return the solution nearest q0 (default off: "
                  "the first solution found).")
      .def_prop_rw(
          "solution_mode",
          [](const RobustIKSolver& solver) { return solutionModeName(solver.getSolutionMode()); },
          [](RobustIKSolver& solver, const std::string& name) {
            refuseWhileSolving(solver);
            solver.setSolutionMode(solutionModeFromName(name));
          },
          "Which solution a search returns: 'speed' (the first found, default), 'distance' "
          "(nearest q0), 'manipulability' (highest sqrt(det(J J^T))) or 'posture' (nearest "
          "posture_target); all but 'speed' search the whole budget.")
      .def_prop_rw(
          "posture_target", [](const RobustIKSolver& s) { return s.getPostureTarget(); },
          [](RobustIKSolver& solver, const JointVector& q_ref) {
            // JointVector does the conversion from Python before this body runs, so the lambda
            // only has to make the busy check and pass the values on.
            refuseWhileSolving(solver);
            solver.setPostureTarget(q_ref.value);
          },
          "Preferred configuration (DOF,); empty (default): the middle of the joint ranges.")
      .def_prop_rw("posture_weight", &RobustIKSolver::getPostureWeight,
                   whenIdle(&RobustIKSolver::setPostureWeight),
                   "Weight of the pull toward posture_target in the task's null space (default "
                   "0: off); task success and precision do not change.")
      .def_prop_rw("limit_avoidance_weight", &RobustIKSolver::getLimitAvoidanceWeight,
                   whenIdle(&RobustIKSolver::setLimitAvoidanceWeight),
                   "Weight of the pull toward the middle of the joint ranges in the task's null "
                   "space (default 0: off).");
}

/// How solve_path follows the solutions from point to point.
void defPathSettings(RobustClass& cls) {
  cls.def_prop_rw("max_joint_jump", &RobustIKSolver::getMaxJointJump,
                  whenIdle(&RobustIKSolver::setMaxJointJump),
                  "Largest joint change between consecutive path points before solve_path "
                  "searches again and, failing that, reports a discontinuity (default 0.2; 0 or "
                  "inf: off).")
      .def_prop_rw("path_limit_avoidance", &RobustIKSolver::getPathLimitAvoidance,
                   whenIdle(&RobustIKSolver::setPathLimitAvoidance),
                   "Limit avoidance on paths (default off).")
      .def_prop_rw("path_tracks", &RobustIKSolver::getPathTracks,
                   whenIdle(&RobustIKSolver::setPathTracks),
                   "Solutions solve_path follows at once on a redundant chain with the jump "
                   "guard on (default 1). With more, each point is solved from every followed "
                   "solution of the point before and the path returned is the one through them "
                   "whose largest step is smallest: about that many times the time per point, "
                   "and the jumps near singular configurations mostly gone. Raises ValueError "
                   "for 0.");
}

/// Threads of a batch, the settings of one attempt, the chain.
void defThreadsAndAttempts(RobustClass& cls) {
  cls.def_prop_rw("num_threads", &RobustIKSolver::getNumThreads,
                  whenIdle(&RobustIKSolver::setNumThreads),
                  "Threads of solve_batch; 0 (default): the hardware concurrency.")
      .def_prop_rw(
          "solver_config", [](const RobustIKSolver& solver) { return solver.getSolverConfig(); },
          [](RobustIKSolver& solver, const SolverConfig& config) {
            // The getter's lambda returns by value, so changing a field of what it gave out alters
            // a temporary copy. This setter is the way back in, and it replaces the whole
            // configuration at once.
            refuseWhileSolving(solver);
            solver.setSolverConfig(config);
          },
          "Settings of one attempt (a copy; assign a whole SolverConfig to change it). "
          "max_iterations is the per-attempt cap; tolerance and joint_limit_margin are not "
          "used by this solver.")
      .def_prop_ro("num_joints", &RobustIKSolver::getNumJoints, "Actuated joints of the chain.");
}

/// solve, solve_batch and solve_path.
void defSolves(RobustClass& cls) {
  // The three solves carry no call guard that would drop the interpreter lock for the whole call,
  // because they convert Python arguments before the search and build Python-visible results after
  // it. They give up the lock only around the search, inside runInterruptibly.
  cls.def("solve", &solveRobust, nb::arg("target"), nb::arg("q0") = nb::none(),
          "Solve for target (a Transform or its 4x4 matrix, base-link frame) from q0 (DOF,); "
          "without q0 (None or an empty array), from the warm start, else the middle of the "
          "joint ranges. Returns a RobustIKResult. Runs without the interpreter lock (Ctrl-C "
          "stops a search longer than 0.1 s with KeyboardInterrupt); "
          "meanwhile other calls on this solver raise RuntimeError. Raises ValueError for q0 "
          "of the wrong length or with NaN, a rotation block that is not orthonormal, or when "
          "time_budget and max_attempts are both 0 (or max_attempts is 0 and time_budget is "
          "over a day). A NaN or infinite target gives converged False.")
      .def("solve_batch", &solveBatch, nb::arg("poses"), nb::arg("q0") = nb::none(), nb::kw_only(),
           nb::arg("first_index") = 0,
           "Solve N independent poses (array-like (N, 4, 4), base-link frame) from q0 of shape "
           "(DOF,) or (N, DOF) (None: as solve) on num_threads threads, without the interpreter "
           "lock. The results do not depend on the thread count. Pose i is solved with the "
           "random seed of index first_index + i, so a long batch solved in pieces gives the "
           "answers of one call. Returns a BatchIKResult. Raises ValueError for bad shapes or "
           "a pose the rotation rule of Transform.from_matrix refuses. Ctrl-C stops the "
           "workers and raises KeyboardInterrupt.")
      .def("solve_path", &solvePath, nb::arg("poses"), nb::arg("q0") = nb::none(), nb::kw_only(),
           nb::arg("first_index") = 0, nb::arg("progress") = nb::none(),
           "Solve a path of poses (array-like (N, 4, 4)), each from the previous solution, the "
           "first from q0 (DOF,) (None: as solve); restarts only where needed, then keeps the "
           "solution nearest the previous one. Runs without the interpreter lock. Point i uses "
           "the random seed of index first_index + i. Returns a PathIKResult. A point that "
           "jumps more than max_joint_jump is searched again; on a redundant chain the points "
           "before it are solved again to move over to the new branch in small steps; if no "
           "continuous solution is found it is listed in discontinuities. progress, if "
           "given, is called as progress(index, RobustIKResult) once per point, in order, "
           "with its final result (on a redundant chain up to 40 points behind the solver), "
           "with the interpreter lock held; returning False ends the path at that point, and "
           "what it raises is raised. Raises ValueError for bad shapes or a pose the rotation rule "
           "of "
           "Transform.from_matrix refuses. Ctrl-C stops it with KeyboardInterrupt.")
      .def("__repr__", &robustSolverRepr);
}

// dynamic_attr gives instances a dictionary; without it, storing the checker and q_rest on the
// object would raise AttributeError, in the constructor already. As IKSolver is named as the base
// class, its binding has to be registered before this function runs.
void bindRobustIKSolver(nb::module_& m) {
  RobustClass cls(
      m, "RobustIKSolver", nb::dynamic_attr(),
      "IK that solves nearly every reachable target: damped SQP attempts with restarts from "
      "random configurations within the joint limits, inside a time and an attempt budget. "
      "Solutions never leave the joint limits.");
  // In this order: the order of the stubs' members.
  defConstruction(cls);
  defCollisionChecking(cls);
  defTolerances(cls);
  defBudgets(cls);
  defSolutionChoice(cls);
  defPathSettings(cls);
  defThreadsAndAttempts(cls);
  defSolves(cls);
}

}  // namespace

// The only function here with external linkage; module setup calls it after the IKSolver base has
// been bound.
void bind_robust(nb::module_& m) { bindRobustIKSolver(m); }
