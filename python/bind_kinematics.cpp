// Bindings of the kinematics family: KinematicChain, ForwardKinematics,
// JacobianCalculator and TreeKinematics. Each keeps the robot alive through its shared pointer.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bindings.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"
#include "yarvel/tree_kinematics.hpp"

using namespace yarvel;

// JacobianCalculator holds maps of unique pointers, whose copy constructor
// std::is_copy_constructible cannot see is ill-formed; tell nanobind not to
// generate a copy for it.
namespace nanobind::detail {
// The specialisation has to be seen before nb::class_<JacobianCalculator> is instantiated further
// down. C++ does not allow a template to be specialised after its general form has been used
// implicitly.
template <>
struct is_copy_constructible<JacobianCalculator> : std::false_type {};
}  // namespace nanobind::detail

namespace {

// The kind argument of JacobianCalculator.compute, under the signature text of
// a JacobianType argument. The two members of the enum are recognised by
// identity, which spares nanobind's enum conversion (a type lookup and a table
// search) on every call; any other object goes through that conversion, with
// its results and errors.
struct JacobianKind {
  // The caster below keeps a JacobianKind as a member and fills it in during conversion, so the
  // struct must be default constructible.
  JacobianType value = JacobianType::Analytic;
};

// JacobianType's member objects, borrowed: the enum type keeps them alive for
// as long as the module is loaded. Set once the enum is bound.
PyObject* analytic_member = nullptr;
// Both pointers are null until rememberJacobianKinds() runs. No Python object has a null address,
// so until then every argument takes the general conversion.
PyObject* geometric_member = nullptr;

// The temporary returned by nb::cast drops its reference at the end of each statement, leaving
// just the address; the enum type's own reference keeps the member alive. JacobianType must
// already be registered with nanobind here, since casting an unregistered enum fails.
void rememberJacobianKinds() {
  analytic_member = nb::cast(JacobianType::Analytic).ptr();
  geometric_member = nb::cast(JacobianType::Geometric).ptr();
}

}  // namespace

namespace nanobind::detail {
// Converts in one direction, from Python to C++. The bindings therefore write their default as a
// JacobianType, which nanobind stores as the enum's own member object, so a call that omits the
// argument also takes the identity path.
template <>
struct type_caster<JacobianKind> {
  using EnumCaster = make_caster<JacobianType>;
  // The macro declares the member `value` that from_python fills. Its second argument is the type
  // name printed in signatures, borrowed from the enum's caster so that Python users see
  // JacobianType and not this helper struct.
  NB_TYPE_CASTER(JacobianKind, EnumCaster::Name)

  // The flags type differs between nanobind releases.
  template <typename Flags>
  bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
    // Two pointer comparisons settle the usual case without touching the object's type or
    // reference count.
    if (src.ptr() == analytic_member || src.ptr() == geometric_member) {
      // The enclosing test has left just two candidates, so anything that is not the analytic
      // member is the geometric one. A third enum member would still arrive correctly, through the
      // general path below.
      value.value = src.ptr() == analytic_member ? JacobianType::Analytic : JacobianType::Geometric;
      return true;
    }
    // Flags and cleanup list are handed on unchanged, so whether implicit conversion is allowed is
    // decided as for a plain JacobianType argument.
    EnumCaster general;
    // Returning false raises nothing here: it tells nanobind that this overload does not match,
    // and nanobind reports the TypeError once no overload is left.
    if (!general.from_python(src, flags, cleanup)) return false;
    value.value = general.value;
    return true;
  }
};
}  // namespace nanobind::detail

namespace {

using RobotPtr = std::shared_ptr<const Robot>;

// The two counts differ when the path has fixed or mimic joints: six independent joints plus two
// fixed ones print as dof=6, joints=8.
std::string chainRepr(const KinematicChain& chain) {
  return "KinematicChain(base=" + quoted(chain.getBaseLink()) +
         ", end=" + quoted(chain.getEndLink()) + ", dof=" + std::to_string(chain.getNumJoints()) +
         ", joints=" + std::to_string(chain.getAllJoints().size()) + ")";
}

// One (lower, upper) row per slot of the chain: the bounds the IK solvers use,
// +/-inf where nothing bounds the slot.
Eigen::MatrixXd chainJointLimits(const KinematicChain& chain) {
  const double infinity = std::numeric_limits<double>::infinity();
  // Eigen leaves the entries uninitialised, so the loop must write both columns of each row. A
  // chain without independent joints gives an empty 0 x 2 matrix, not an error.
  Eigen::MatrixXd limits(static_cast<Eigen::Index>(chain.getNumJoints()), 2);
  for (Eigen::Index i = 0; i < limits.rows(); ++i) {
    // The limits may be absent, so they are tested before being dereferenced. A slot limited to
    // -1.5 and 1.5 gives the row (-1.5, 1.5); a slot without limits gives (-inf, inf), which any
    // finite value satisfies in an ordinary range comparison.
    const auto& joint_limits = chain.getJointLimits(static_cast<std::size_t>(i));
    limits(i, 0) = joint_limits ? joint_limits->lower : -infinity;
    limits(i, 1) = joint_limits ? joint_limits->upper : infinity;
  }
  return limits;
}

// links_below_base is the length of get_all_link_names(), which starts with the base link and
// includes side branches. It can therefore be larger than the number of links on the path between
// the two names printed here.
std::string forwardKinematicsRepr(const ForwardKinematics& fk) {
  const KinematicChain& chain = fk.getChain();
  return "ForwardKinematics(base=" + quoted(chain.getBaseLink()) +
         ", end=" + quoted(chain.getEndLink()) + ", dof=" + std::to_string(chain.getNumJoints()) +
         ", links_below_base=" + std::to_string(fk.getAllLinkNames().size()) + ")";
}

std::string jacobianRepr(const JacobianCalculator& calculator) {
  return "JacobianCalculator(base=" + quoted(calculator.getBaseLink()) +
         ", end=" + quoted(calculator.getEndLink()) + ")";
}

using PoseStack = nb::ndarray<nb::numpy, double, nb::shape<-1, 4, 4>, nb::c_contig>;

// Checks the values but not their number: the helper receives a pointer and a size and knows
// nothing of the DOF. A vector of the wrong length passes here and is left to the library call
// that follows.
void requireFinite(const Eigen::VectorXd& joint_angles) {
  requireFiniteJointValues(joint_angles.data(), joint_angles.size());
}

// Bound in place of ForwardKinematics::compute so that the finiteness check comes first. It
// matters even with check_bounds set: NaN compares false with any limit, so a plain range
// comparison can let it through.
Transform endPose(const ForwardKinematics& fk, const JointVector& joint_angles, bool check_bounds) {
  requireFinite(joint_angles.value);
  return fk.compute(joint_angles.value, check_bounds);
}

// The same guard as endPose, for a link named by the caller. Binding computeToLink directly would
// drop the check.
Transform linkPose(const ForwardKinematics& fk, const JointVector& joint_angles,
                   const std::string& target_link, bool check_bounds) {
  requireFinite(joint_angles.value);
  return fk.computeToLink(joint_angles.value, target_link, check_bounds);
}

// The map becomes a Python dict whose order follows the hash table and carries no meaning. Callers
// that need a stable link order use allLinkMatrices, whose rows match get_all_link_names().
std::unordered_map<std::string, Transform> allLinkTransforms(const ForwardKinematics& fk,
                                                             const JointVector& joint_angles,
                                                             bool check_bounds) {
  requireFinite(joint_angles.value);
  return fk.computeAllLinkTransforms(joint_angles.value, check_bounds);
}

// Poses written into a new (N, 4, 4) float64 array, row-major matrices.
NewArray<PoseStack> poseStack(const std::vector<Transform>& poses) {
  // An empty list of poses gives shape (0, 4, 4), and the loop below then writes nothing.
  const std::size_t shape[3] = {poses.size(), 4, 4};
  double* data = nullptr;
  // newFloat64Array hands back the address of the new buffer through `data`, so this line must
  // come before the loop, which writes through that pointer while `result` holds the array.
  auto result = takeArray<PoseStack>(newFloat64Array(3, shape, false, data));
  for (std::size_t i = 0; i < poses.size(); ++i) {
    // Each pose takes 16 consecutive doubles. Entry (0, 3) of pose 2, the x translation, lands at
    // index 2 * 16 + 3 = 35. The RowMajor map is essential: Eigen matrices are column-major by
    // default, and with that order NumPy would see each matrix transposed, with the translation in
    // the bottom row.
    Eigen::Map<Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(data + 16 * i) = poses[i].asMatrix();
  }
  return result;
}

// The poses of every link below the base as one N x 4 x 4 array (row-major
// matrices, in the order of get_all_link_names()), written straight into the
// array's memory.
NewArray<PoseStack> allLinkMatrices(const ForwardKinematics& fk, const JointVector& joint_angles,
                                    bool check_bounds) {
  requireFinite(joint_angles.value);
  // Being thread_local, the buffer is not shared between threads, so concurrent calls do not
  // overwrite each other's poses. It lives until its thread ends.
  thread_local std::vector<Transform> poses;  // reused: no allocation once it has its size
  fk.computeAllLinkPoses(joint_angles.value, poses, check_bounds);
  // poseStack copies the values into a fresh array, so a result already given to Python does not
  // change when the next call on this thread refills the buffer.
  return poseStack(poses);
}

// The Jacobian written into a new float64 array. The end link's (the usual
// call) goes through per-thread scratch storage that keeps its shape between
// calls, so that only the result array is allocated.
NewArray<ArrayFor<Eigen::MatrixXd>> jacobianArray(const JacobianCalculator& calculator,
                                                  const JointValues& joints, JacobianKind kind,
                                                  std::string_view target_link) {
  // Done before the branch so that both paths are covered. Every entry is checked, including
  // surplus ones beyond the DOF that the computation ignores, so a NaN in such an entry still
  // raises.
  requireFiniteJointValues(joints.values.data(), joints.values.size());
  // An empty name stands for the calculator's end link. A named target takes the allocating route:
  // the view is copied into a std::string and the Jacobian comes back as a new matrix.
  if (!target_link.empty()) {
    return copyToArray(calculator.compute(joints.values, kind.value, std::string(target_link)));
  }
  // Input and output share one struct, so a single thread_local object holds all the scratch
  // storage of this function.
  struct Scratch {
    Eigen::VectorXd joint_angles;
    Eigen::MatrixXd jacobian;
  };
  thread_local Scratch scratch;
  // Eigen reallocates on assignment when the number of entries changes. Repeated calls with 6
  // joints reuse the storage; alternating between 6 and 7 joints on one thread reallocates on each
  // switch.
  scratch.joint_angles = joints.values;  // no allocation once it has the size
  calculator.computeInto(scratch.joint_angles, scratch.jacobian, kind.value);
  // The copy is required: the scratch matrix is overwritten by the next call on this thread and
  // must not be exposed to Python.
  return copyToArray(scratch.jacobian);
}

// The range of each slot of `chain` (jointRange: the one rule for joints
// without limits), one (lower, upper) row per slot.
Eigen::MatrixXd chainJointRanges(const KinematicChain& chain) {
  // Same layout as chainJointLimits, but the rows come from jointRange and not from the raw
  // limits.
  Eigen::MatrixXd ranges(static_cast<Eigen::Index>(chain.getNumJoints()), 2);
  for (Eigen::Index i = 0; i < ranges.rows(); ++i) {
    const auto slot = static_cast<std::size_t>(i);
    // The possibly absent limits are passed on whole, so the choice for a missing or one-sided
    // bound is made inside jointRange and not repeated here. Keep it that way, or chains could
    // drift from the other users of that rule.
    const auto range = jointRange(chain.getJointLimits(slot));
    ranges(i, 0) = range.first;
    ranges(i, 1) = range.second;
  }
  return ranges;
}

// (lower, upper) rows of a tree's entries: their limits (+/-inf where none) or their ranges.
Eigen::MatrixXd treeLimits(const TreeKinematics& tree) {
  const double infinity = std::numeric_limits<double>::infinity();
  // According to the binding's docstring these are each joint's own limits, whereas a chain's are
  // narrowed for the mimic joints on its path. The same joint can therefore show different rows in
  // the two classes.
  const auto& limits = tree.getJointLimits();
  Eigen::MatrixXd rows(static_cast<Eigen::Index>(limits.size()), 2);
  for (std::size_t i = 0; i < limits.size(); ++i) {
    // Absent limits become infinities exactly as in chainJointLimits, so Python code can treat
    // both arrays alike.
    rows(static_cast<Eigen::Index>(i), 0) = limits[i] ? limits[i]->lower : -infinity;
    rows(static_cast<Eigen::Index>(i), 1) = limits[i] ? limits[i]->upper : infinity;
  }
  return rows;
}

Eigen::MatrixXd treeRanges(const TreeKinematics& tree) {
  // Unlike chainJointRanges, which calls jointRange for each slot, this takes the pairs the tree
  // supplies and just lays them out as rows.
  const auto& ranges = tree.getRanges();
  Eigen::MatrixXd rows(static_cast<Eigen::Index>(ranges.size()), 2);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    rows(static_cast<Eigen::Index>(i), 0) = ranges[i].first;
    rows(static_cast<Eigen::Index>(i), 1) = ranges[i].second;
  }
  return rows;
}

// `joints` is the length of the joint vector, so fixed joints and mimics that follow a source are
// not counted. It can be well below the number of links minus one.
std::string treeRepr(const TreeKinematics& tree) {
  return "TreeKinematics(base=" + quoted(tree.getBaseLink()) +
         ", joints=" + std::to_string(tree.getNumJoints()) +
         ", links=" + std::to_string(tree.getLinkNames().size()) + ")";
}

// Also registers the free function joint_ranges, which takes a KinematicChain. That class should
// be bound earlier so that nanobind can print its Python name in the signatures.
void bindTreeKinematics(nb::module_& m) {
  nb::class_<TreeKinematics>(
      m, "TreeKinematics",
      "The whole robot below a base link as one snapshot: poses of every link and Jacobians of "
      "any link for a whole-robot joint vector.\n\n"
      "The joint vector has one entry per joint of ``joint_names``: every actuated joint below "
      "the base that mimics no other (and the source of a mimic joint below the base whose "
      "source is above it), in the robot's joint order; from the root link these are "
      "Robot.get_joint_names(). Mimic joints follow their sources. The robot is copied when "
      "the object is built and never read again.")
      .def(
          "__init__",
          [](TreeKinematics* self, const RobotPtr& robot, const std::string& base_link) {
            // Must come before the dereference below, since dereferencing a null shared pointer is
            // undefined behaviour.
            if (!robot) throw nb::value_error("robot must not be None");
            // nanobind passes raw, unconstructed storage for `self`, so the object is built in
            // place with placement new; assigning to *self would act on an object that does not
            // exist yet. The constructor is given the Robot itself and not the shared pointer. If
            // it throws, nanobind does not treat the instance as initialised.
            new (self) TreeKinematics(*robot, base_link);
          },
          nb::arg("robot"), nb::arg("base_link") = "",
          "The tree below ``base_link`` (empty: the root link). Raises ValueError for an "
          "invalid robot or an unknown base link.")
      .def_prop_ro("joint_names", &TreeKinematics::getJointNames,
                   "Name of the joint of each entry of the joint vector.")
      .def_prop_ro("num_joints", &TreeKinematics::getNumJoints, "Length of the joint vector.")
      .def_prop_ro("link_names", &TreeKinematics::getLinkNames,
                   "Every link below the base, base first, each after its parent: the row "
                   "order of compute_poses().")
      .def_prop_ro("base_link", &TreeKinematics::getBaseLink, "Name of the base link.")
      .def_prop_ro(
          "joint_limits", [](const TreeKinematics& tree) { return toArray(treeLimits(tree)); },
          "(num_joints, 2) array of each entry's own (lower, upper) limits; +/-inf where the "
          "joint has none (continuous joints always).")
      .def_prop_ro(
          "ranges", [](const TreeKinematics& tree) { return toArray(treeRanges(tree)); },
          "(num_joints, 2) array of each entry's range by the rule of joint_ranges().")
      .def(
          "parent_of", [](const TreeKinematics& tree, int link) { return tree.parentOf(link); },
          nb::arg("link"), "Index of link ``link``'s parent in link_names; -1 for the base.")
      .def(
          "chain_entries",
          [](const TreeKinematics& tree, const KinematicChain& chain) {
            // The result follows the chain's order and its values index the tree's vector: entries
            // [2, 5] mean that chain value 0 belongs in q[2] and chain value 1 in q[5].
            return tree.entriesOfChain(chain);
          },
          nb::arg("chain"),
          "Entry of the whole-robot vector of each entry of ``chain``'s joint vector (-1 for "
          "none): ``q[tree.chain_entries(chain)] = chain_q`` places a chain's values.")
      .def(
          "compute_poses",
          [](const TreeKinematics& tree, const JointVector& q) {
            requireFinite(q.value);
            // A separate buffer from the one in allLinkMatrices, although it has the same name and
            // role. poseStack again copies it out before it can be reused.
            thread_local std::vector<Transform> poses;  // no allocation once it has its size
            tree.computePoses(q.value, poses);
            return poseStack(poses);
          },
          nb::arg("q"),
          "Poses of every link of link_names in the base frame, as one float64 array of shape "
          "(N, 4, 4). Raises ValueError for a vector without num_joints finite entries.")
      .def(
          "jacobian",
          [](const TreeKinematics& tree, const JointVector& q, const std::string& link,
             JacobianKind kind) {
            // Checked against non-finite values first, as in the chain-based calls. The vector
            // here spans the whole robot, so a NaN in a joint that does not move `link` is refused
            // too.
            requireFinite(q.value);
            return toArray(tree.jacobian(q.value, link, kind.value));
          },
          nb::arg("q"), nb::arg("link"), nb::arg("type") = JacobianType::Analytic,
          "The 6 x num_joints Jacobian of ``link`` with respect to the whole joint vector, of "
          "the kind ``type`` (JacobianCalculator's frame conventions); zero columns for joints "
          "that do not move the link. Raises ValueError for a link not below the base.")
      .def("__repr__", &treeRepr);
  // A module-level function rather than a KinematicChain method, so Python calls
  // joint_ranges(chain). It is the chain counterpart of the `ranges` property above.
  m.def(
      "joint_ranges", [](const KinematicChain& chain) { return toArray(chainJointRanges(chain)); },
      nb::arg("chain"),
      "(dof, 2) array: the range of each entry of ``chain``'s joint vector, the one rule of the "
      "library for sampling, search starts and sliders: its bounds (get_joint_limits()) where "
      "both are finite; [-pi, pi] without either (a continuous joint); with one bound only, "
      "the 2 pi (radians, or metres for a sliding joint) reaching from it.");
}

// The constructor takes the end link before the base link, while TreeKinematics takes the base
// link as its second argument. Passing these by keyword avoids mixing them up. get_joint_limits
// goes through a lambda because the C++ getter works slot by slot and Python is given one array.
void bindKinematicChain(nb::module_& m) {
  nb::class_<KinematicChain>(
      m, "KinematicChain",
      "The serial path of a robot from a base link down to an end link.\n\n"
      "Built by walking parent joints up from the end link. The chain copies the origins, axes "
      "and limits of its joints when it is built; later changes to the joints do not affect it.")
      .def(nb::init<RobotPtr, const std::string&, const std::string&>(), nb::arg("robot"),
           nb::arg("end_link"), nb::arg("base_link") = "",
           "Builds the chain from ``base_link`` (empty: the robot's root link) to ``end_link``.\n\n"
           "Raises ValueError for an unknown link and RuntimeError when the base link is not an "
           "ancestor of the end link.")
      .def("get_num_joints", &KinematicChain::getNumJoints,
           "Number of independent joints (the DOF), i.e. the length of a joint vector.\n\n"
           "A mimic joint of the path takes no entry of its own: it follows its source's.")
      .def("get_joints", &KinematicChain::getJoints,
           "The joint of each entry of a joint vector, base side first (the robot's own Joint\n"
           "objects): each actuated joint of the path that mimics no other, and, where mimic\n"
           "joints of the path follow a joint off the path, that joint (at the place of its\n"
           "first mimic).")
      .def(
          "get_joint_limits",
          [](const KinematicChain& chain) { return toArray(chainJointLimits(chain)); },
          "(dof, 2) array of (lower, upper) per joint-vector entry: the bounds the IK solvers\n"
          "keep to. +/-inf where nothing bounds the entry (no limits, or a continuous joint);\n"
          "narrowed to keep the path's mimic joints within their own limits.")
      .def("get_link_names", &KinematicChain::getLinkNames,
           "Every link of the path, base link first, end link last.")
      .def("get_end_link", &KinematicChain::getEndLink, "Name of the end link.")
      .def("get_base_link", &KinematicChain::getBaseLink, "Name of the base link.")
      .def("get_static_transforms", &KinematicChain::getStaticTransforms, nb::rv_policy::copy,
           "Origin Transform of each joint of get_all_joints(), at the same index, as copied "
           "when the chain was built.")
      .def("get_all_joints", &KinematicChain::getAllJoints,
           "Every joint of the path, fixed ones included, base side first.")
      .def("__repr__", &chainRepr);
}

// The compute methods are bound to the free functions above, not to the class members, so that the
// finiteness check cannot be bypassed from Python. get_chain copies, so the returned chain stays
// valid after this object is gone. The DOF is offered both as a method and as a property, backed
// by the same getter.
void bindForwardKinematics(nb::module_& m) {
  nb::class_<ForwardKinematics>(
      m, "ForwardKinematics",
      "Poses along one kinematic chain, as Transform objects in the frame of the base link.\n\n"
      "Floating and Planar joints move as the identity (with one warning per object).")
      .def(nb::init<RobotPtr, const std::string&, const std::string&>(), nb::arg("robot"),
           nb::arg("end_link"), nb::arg("base_link") = "",
           "Builds the chain from ``base_link`` (empty: the root link) to ``end_link``.\n\n"
           "Raises ValueError for an unknown link and RuntimeError when the base link is not an "
           "ancestor of the end link.")
      .def("compute", &endPose, nb::arg("joint_angles"), nb::arg("check_bounds") = false,
           "Pose of the end link in the base frame, as a Transform.\n\n"
           "``joint_angles`` is an array-like (a float64 array is read in place) with one value "
           "per actuated joint, base side first (radians for revolute and continuous joints, "
           "metres for prismatic ones). Raises ValueError unless it has exactly DOF entries, all "
           "finite (every single-configuration call of ForwardKinematics and JacobianCalculator "
           "checks that), and "
           "with ``check_bounds`` "
           "RuntimeError for a revolute or prismatic value outside its limits.")
      .def("compute_to_link", &linkPose, nb::arg("joint_angles"), nb::arg("target_link"),
           nb::arg("check_bounds") = false,
           "Pose of a link of the chain in the base frame (fixed joints included).\n\n"
           "Raises ValueError for a vector without exactly DOF entries or a link that is not on "
           "the chain; RuntimeError as compute() with ``check_bounds``.")
      .def("compute_all_link_transforms", &allLinkTransforms, nb::arg("joint_angles"),
           nb::arg("check_bounds") = false,
           "Dict from link name to pose (base frame) of every link below and including the base "
           "link; side-branch joints sit at zero. Extra joint values are ignored; fewer than DOF "
           "raise ValueError.")
      .def("compute_all_link_matrices", &allLinkMatrices, nb::arg("joint_angles"),
           nb::arg("check_bounds") = false,
           "The poses of compute_all_link_transforms() as one float64 array of shape (N, 4, 4), "
           "row i being the homogeneous matrix of get_all_link_names()[i]. Same checks.")
      .def("get_all_link_names", &ForwardKinematics::getAllLinkNames,
           "Names of every link below and including the base link, base first, each after its "
           "parent: the row order of compute_all_link_matrices().")
      .def("get_chain", &ForwardKinematics::getChain, nb::rv_policy::copy,
           "A copy of the KinematicChain this object computes on.")
      .def("get_num_joints", &ForwardKinematics::getNumJoints, "The chain's DOF.")
      .def_prop_ro("num_joints", &ForwardKinematics::getNumJoints, "The chain's DOF.")
      .def("__repr__", &forwardKinematicsRepr);
}

void bindJacobianCalculator(nb::module_& m) {
  // Has to run while the module is being set up, after JacobianType is registered; the default
  // arguments below need the enum registered as well, because nanobind converts them to Python
  // objects when each method is defined.
  rememberJacobianKinds();
  // `compute` takes its type through JacobianKind, while the other methods use the ordinary
  // JacobianType conversion. Both accept the same Python values, so the difference shows in call
  // cost and not in behaviour.
  nb::class_<JacobianCalculator>(
      m, "JacobianCalculator",
      "6 x DOF Jacobians of any link below a fixed base link, and measures derived from them.\n\n"
      "Rows 0-2 are linear velocity, rows 3-5 angular velocity; column i belongs to actuated "
      "joint i. ``Analytic``: the velocity of the target link's origin in base-frame "
      "coordinates. ``Geometric``: the same twist in the target link's own frame (each half "
      "rotated by R^T, R being the target's rotation). Floating and Planar joints have zero "
      "columns. Chains are built per target link on first use.")
      .def(nb::init<RobotPtr, const std::string&, const std::string&>(), nb::arg("robot"),
           nb::arg("end_link"), nb::arg("base_link") = "",
           "``end_link`` is the default target; empty names mean the root link. Raises "
           "ValueError for an unknown link; a target not below the base link raises RuntimeError "
           "when it is first computed.")
      .def("compute", &jacobianArray, nb::arg("joint_angles"),
           nb::arg("type") = JacobianType::Analytic, nb::arg("target_link") = "",
           "The 6 x DOF Jacobian (float64 array) of ``target_link`` (empty: the end link).\n\n"
           "Extra joint values are ignored; fewer than DOF raise ValueError.")
      .def(
          "compute_jacobian_derivative",
          [](const JacobianCalculator& calculator, const JointVector& joint_angles,
             const JointVector& joint_velocities, JacobianType type,
             const std::string& target_link) {
            return toArray(calculator.computeJacobianDerivative(
                joint_angles.value, joint_velocities.value, type, target_link));
          },
          nb::arg("joint_angles"), nb::arg("joint_velocities"),
          nb::arg("type") = JacobianType::Analytic, nb::arg("target_link") = "",
          "Not implemented: always raises RuntimeError.")
      .def(
          "is_singular",
          [](const JacobianCalculator& calculator, const JointVector& joint_angles,
             double threshold, JacobianType type, const std::string& target_link) {
            // Without this check a NaN could reach the singular values, and since NaN < threshold
            // is false, bad input could be reported as not singular.
            requireFinite(joint_angles.value);
            return calculator.isSingular(joint_angles.value, threshold, type, target_link);
          },
          nb::arg("joint_angles"), nb::arg("threshold") = 1e-6,
          nb::arg("type") = JacobianType::Analytic, nb::arg("target_link") = "",
          "True when the smallest singular value of the Jacobian is below ``threshold``.")
      .def(
          "get_manipulability",
          [](const JacobianCalculator& calculator, const JointVector& joint_angles,
             JacobianType type, const std::string& target_link) {
            // The value does not depend on `type` beyond rounding: the two kinds differ by
            // rotating each half of J with an orthogonal matrix, which cancels in the determinant
            // and leaves the singular values unchanged. The same holds for is_singular and
            // get_condition_number.
            requireFinite(joint_angles.value);
            return calculator.getManipulability(joint_angles.value, type, target_link);
          },
          nb::arg("joint_angles"), nb::arg("type") = JacobianType::Analytic,
          nb::arg("target_link") = "",
          "Yoshikawa's manipulability sqrt(det(J J^T)) (J^T J when DOF < 6); 1.0 for DOF 0.")
      .def(
          "get_condition_number",
          [](const JacobianCalculator& calculator, const JointVector& joint_angles,
             JacobianType type, const std::string& target_link) {
            // With singular values between 0.01 and 2 the result is 2 / 0.01 = 200. A caller must
            // be ready for inf at a singular pose, where no exception is raised.
            requireFinite(joint_angles.value);
            return calculator.getConditionNumber(joint_angles.value, type, target_link);
          },
          nb::arg("joint_angles"), nb::arg("type") = JacobianType::Analytic,
          nb::arg("target_link") = "",
          "Largest over smallest singular value; inf when the smallest is at most machine "
          "epsilon.")
      .def_static(
          "convert_jacobian",
          [](const Eigen::MatrixXd& jacobian, const Transform& pose, JacobianType from,
             JacobianType to) {
            // Static, because the rotation comes from `pose` and no calculator state is needed;
            // the pose must be that of the Jacobian's target link in the base frame. For a quarter
            // turn about z, an Analytic linear column (1, 0, 0) becomes (0, -1, 0) in Geometric
            // form. The Python names end in _type because `from` is a Python keyword and could not
            // be used as a keyword argument.
            return toArray(JacobianCalculator::convertJacobian(jacobian, pose, from, to));
          },
          nb::arg("jacobian"), nb::arg("pose"), nb::arg("from_type"), nb::arg("to_type"),
          "Converts a 6-row Jacobian between the kinds with the rotation R of ``pose``: to "
          "Geometric multiplies both halves by R^T, to Analytic by R. Raises ValueError for a "
          "matrix without 6 rows.")
      .def("__repr__", &jacobianRepr);
}

}  // namespace

// KinematicChain comes first because later bindings return it or take it as an argument. The
// caller must already have registered JacobianType, which is converted to Python objects while
// these functions run and not just when Python later calls them.
void bind_kinematics(nb::module_& m) {
  bindKinematicChain(m);
  bindForwardKinematics(m);
  bindJacobianCalculator(m);
  bindTreeKinematics(m);
}
