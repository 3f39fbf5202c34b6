// Bindings of closed-form IK: AnalyticIKSolver and the AllIKSolutions it returns.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "bindings.hpp"
#include "yarvel/analytic_ik.hpp"

namespace {

using yarvel::AllIKSolutions;
using yarvel::AnalyticIKSolver;

/// AllIKSolutions with the chain's DOF, so that an empty list still has its columns.
struct AllSolutionsResult {
  AllIKSolutions all;
  // Signed or not, this count is kept apart from the matrix because a result without rows need not
  // carry a usable column count; solveAll fills it from the solver, not from the answer.
  std::size_t dof = 0;
};

// Builds the Python repr. A closed-form result with eight rows reads "AllIKSolutions(count=8,
// closed_form=True)"; a numeric one gains two more fields before the closing bracket.
std::string allSolutionsRepr(const AllSolutionsResult& result) {
  // Each row of the matrix is one solution, so the row count is the number of solutions. The flag
  // is spelled out by hand to read as a Python bool.
  std::string text = "AllIKSolutions(count=" + std::to_string(result.all.solutions.rows()) +
                     ", closed_form=" + (result.all.closed_form ? "True" : "False");
  // Both fields describe the random enumeration and are 0 for the closed form, so they are shown
  // only where they say something.
  if (!result.all.closed_form) {
    text += ", starts=" + std::to_string(result.all.starts) +
            ", unseen_chance=" + formatShort(result.all.unseen_chance);
  }
  return text + ")";
}

// Body of solve_all, in three stages: arguments become plain C++ values under the interpreter
// lock, the search runs without it, and the result is handed back with the lock held again.
AllSolutionsResult solveAll(const AnalyticIKSolver& solver, const ShapedPoseArgument& target,
                            const OptionalJointValues& q0, std::size_t starts) {
  const yarvel::Transform pose = poseFromArgument(target, "target", NonFinitePose::Pass);
  // An owned vector, so the search reads its own copy of the seed while other Python threads may
  // run.
  const Eigen::VectorXd seed = q0.values;
  AllSolutionsResult result;
  // Set before the search and independent of its outcome: an unreachable target for a six-joint
  // chain still reports 6.
  result.dof = solver.getNumJoints();
  {
    // The solver works on its own snapshot of the chain: nothing here touches Python.
    nb::gil_scoped_release release;
    // Only C++ locals are touched here. The lock returns when this scope ends, also when the
    // solver throws, so the exception is translated to Python with the lock held.
    result.all = solver.solveAll(pose, seed, starts);
  }
  return result;
}

}  // namespace

void bind_analytic(nb::module_& m) {
  using RobotPtr = std::shared_ptr<yarvel::Robot>;
  // No constructor is bound, so Python code gets instances from solve_all alone. Registering this
  // class before the solver lets the signature of solve_all show its Python name.
  nb::class_<AllSolutionsResult>(m, "AllIKSolutions",
                                 "Every IK solution of one target, nearest the seed first "
                                 "(what AnalyticIKSolver.solve_all returns).")
      .def_prop_ro(
          "solutions",
          [](const AllSolutionsResult& r) {
            // An empty list keeps its columns: (0, dof).
            if (r.all.solutions.rows() == 0) {
              // For six joints the shape is (0, 6), so column indexing and stacking with other
              // results work without a special case.
              return toArray(Eigen::MatrixXd(0, static_cast<Eigen::Index>(r.dof)));
            }
            return toArray(r.all.solutions);
          },
          "(count, dof) array: the distinct solutions, inside the joint limits, sorted by "
          "Euclidean distance from the seed.")
      .def_prop_ro(
          "closed_form", [](const AllSolutionsResult& r) { return r.all.closed_form; },
          "True when the closed form gave them: the list is then complete (2 pi variants "
          "included).")
      .def_prop_ro(
          "starts", [](const AllSolutionsResult& r) { return r.all.starts; },
          "Random starts of the numeric enumeration (0 for the closed form).")
      .def_prop_ro(
          "unseen_chance", [](const AllSolutionsResult& r) { return r.all.unseen_chance; },
          "Numeric enumeration: the estimated chance (Good-Turing: the share of converged "
          "starts whose solution no other start found) that one more start finds a solution "
          "not in the list; 0 for the closed form.")
      .def("__len__",
           [](const AllSolutionsResult& r) {
             // Eigen's row count is signed, hence the cast. Defining the length also gives the
             // object its truth value: a result without solutions is false in Python.
             return static_cast<std::size_t>(r.all.solutions.rows());
           })
      .def("__repr__", &allSolutionsRepr);

  // solve_all is a free function whose first parameter, the solver, takes the place of self. The
  // constructor takes the end link before the base link, the reverse of the order the repr prints.
  nb::class_<AnalyticIKSolver>(
      m, "AnalyticIKSolver",
      "Every IK solution of a chain: in closed form for six revolute joints whose axes\n"
      "decompose (a spherical wrist with a parallel or meeting shoulder, three parallel axes\n"
      "with a meeting pair, at either end), else by a branch enumeration with the robust\n"
      "search (random starts, their answers clustered). Works on a snapshot of the chain\n"
      "taken at construction; solve_all releases the interpreter lock.")
      .def(nb::init<RobotPtr, const std::string&, const std::string&>(), nb::arg("robot"),
           nb::arg("end_link"), nb::arg("base_link") = "",
           "Chain from ``base_link`` (empty: the root link) to ``end_link``. Raises as\n"
           "KinematicChain does.")
      .def_prop_ro(
          "structure",
          [](const AnalyticIKSolver& s) { return yarvel::analyticStructureName(s.structure()); },
          "The axis structure found (KinematicChain.analytic_structure), or 'none'.")
      .def_prop_ro("has_closed_form", &AnalyticIKSolver::hasClosedForm,
                   "True when the closed form covers the chain.")
      .def_prop_ro("num_joints", &AnalyticIKSolver::getNumJoints, "The chain's DOF.")
      .def("solve_all", &solveAll, nb::arg("target"), nb::arg("q0") = nb::none(), nb::kw_only(),
           nb::arg("starts") = AnalyticIKSolver::kDefaultStarts,
           "Every solution of ``target`` (a Transform or a 4x4 matrix, base-link frame),\n"
           "sorted by distance from ``q0`` (None: the middle of the joint ranges).\n\n"
           "Closed form: every in-limit solution, each polished by Newton steps to 1e-9 m and\n"
           "rad, joints moved by whole turns wherever their limits allow (a joint without\n"
           "limits takes the turn nearest q0); an unreachable target gives none at once.\n"
           "Otherwise ``starts`` runs of the robust search (5 ms each by default) from random\n"
           "starts, clustered within 1e-3 rad; ``unseen_chance`` tells how complete that is.\n"
           "Raises ValueError for a q0 of the wrong length or not finite.")
      .def("__repr__", [](const AnalyticIKSolver& s) {
        // The link names are read from the solver's chain, and the structure goes through the same
        // naming function as the structure property, so the two agree.
        return "AnalyticIKSolver(base=" + quoted(s.getChain().getBaseLink()) +
               ", end=" + quoted(s.getChain().getEndLink()) +
               ", structure=" + quoted(yarvel::analyticStructureName(s.structure())) + ")";
      });
}
