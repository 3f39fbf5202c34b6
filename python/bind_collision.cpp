// Bindings of the collision component: CollisionChecker, its results, the chain
// view the IK solvers take, and the allowed-collision matrix with its SRDF
// form. Built only with the component (see module.cpp).

#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "log_forwarding.hpp"
#include "yarvel/collision.hpp"

using yarvel::CollisionChecker;
using yarvel::CollisionQuery;
using yarvel::DisabledCollision;
using yarvel::Proximity;

namespace {

using Paths = std::optional<std::vector<std::filesystem::path>>;
using RobotPtr = std::shared_ptr<yarvel::Robot>;

// The folders given, else those the robot was loaded with (its file and package folders).
yarvel::ResourceOptions resourceOptions(const yarvel::Robot& robot, const Paths& package_dirs,
                                        const std::optional<std::filesystem::path>& urdf_path,
                                        std::optional<bool> strict_meshes) {
  // Works on the robot's own options and overwrites just the fields whose argument was given, so
  // None for an argument means "as the robot was loaded".
  yarvel::ResourceOptions options = robot.getResourceOptions();
  if (strict_meshes) options.strict_meshes = *strict_meshes;
  // An empty list counts as given: it clears the robot's folders and adds none, while None leaves
  // them in place. A list replaces the robot's folders rather than adding to them.
  if (package_dirs) {
    options.package_dirs.clear();
    for (const auto& entry : *package_dirs) options.package_dirs.push_back(entry.string());
  }
  if (urdf_path) options.urdf_path = urdf_path->string();
  return options;
}

/// The checker as Python holds it: its queries run without the interpreter
/// lock, so calls on one object from several Python threads take turns here
/// (the checker keeps scratch state); copy() gives a thread one of its own.
struct PyCollisionChecker {
  // Reach it through run(), or with the mutex held as checkerRepr does. A query may change the
  // scratch state, so even calls that only read results have to take turns.
  CollisionChecker checker;
  std::mutex mutex;

  // Takes the checker by value and moves it in, so a caller that passes a temporary or a moved
  // object pays for no copy of the geometry tables.
  explicit PyCollisionChecker(CollisionChecker made) : checker(std::move(made)) {}
  // A std::mutex can be neither copied nor moved, so the copy gets a fresh, unlocked one of its
  // own. This constructor does not take the other object's mutex: whoever copies a checker that
  // Python already holds must have it locked, as the copy() binding does by building the copy
  // inside run(). Declaring it also means there is no move constructor, so returning a
  // PyCollisionChecker to Python goes through here.
  PyCollisionChecker(const PyCollisionChecker& other) : checker(other.checker) {}

  // Every checker call from Python except the repr passes through here. The plain auto return type
  // drops references, so a getter's result is copied out while the mutex is still held and the
  // caller never keeps a reference into the checker. The work runs without the interpreter lock,
  // so it may use C++ values only: arguments are converted before run() and results turned into
  // Python objects after it.
  template <typename Work>
  auto run(Work&& work) {
    // The interpreter lock has to go before the mutex is waited for. Otherwise a thread waiting
    // here would stop all of Python for as long as another thread's query takes. On the way out
    // the order is reversed: the mutex is unlocked first and the interpreter lock taken back
    // second, so nobody waits for the interpreter while holding the mutex.
    const nb::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(mutex);
    return work(checker);
  }
};

// The "(obstacle)" mark follows the second name because link_b may name either a link or an
// obstacle, and the name alone does not tell which.
std::string proximityRepr(const Proximity& p) {
  return "Proximity(" + quoted(p.link_a) + ", " + quoted(p.link_b) +
         (p.b_is_obstacle ? " (obstacle)" : "") + ", distance=" + formatShort(p.distance) + ")";
}

// Shows the three fields that __eq__ compares; source is left out of both, so two pairs that print
// alike here also compare equal.
std::string disabledRepr(const DisabledCollision& pair) {
  return "DisabledCollision(" + quoted(pair.link1) + ", " + quoted(pair.link2) + ", " +
         quoted(pair.reason) + ")";
}

// Locks the mutex directly and keeps the interpreter lock, unlike run(). That ends well because a
// thread inside run() unlocks the mutex before it asks for the interpreter lock again. It is also
// why work given to run() must not take the interpreter lock: with a repr waiting here, each
// thread would wait for the other.
std::string checkerRepr(PyCollisionChecker& self) {
  const std::lock_guard<std::mutex> lock(self.mutex);
  std::string obstacles;
  for (const auto& obstacle : self.checker.getObstacles()) {
    obstacles += (obstacles.empty() ? "" : ", ") + quoted(obstacle.name);
  }
  return "CollisionChecker(links=" + std::to_string(self.checker.getCollisionLinks().size()) +
         ", checked_pairs=" + std::to_string(self.checker.getCheckedPairs().size()) +
         ", obstacles=[" + obstacles + "])";
}

// The plain fields are read-only views of the record, while the two points are first copied into a
// fresh Vector3d, so the arrays Python gets do not refer to the Proximity and may outlive it.
void bindResults(nb::module_& m) {
  nb::class_<Proximity>(m, "Proximity",
                        "Two bodies near each other at one configuration, with their closest "
                        "points.")
      .def_ro("link_a", &Proximity::link_a, "A link of the robot.")
      .def_ro("link_b", &Proximity::link_b,
              "A link of the robot, or an obstacle's name (then b_is_obstacle).")
      .def_ro("b_is_obstacle", &Proximity::b_is_obstacle)
      .def_ro("distance", &Proximity::distance,
              "Distance in metres; negative: the penetration depth.")
      .def_prop_ro(
          "point_a", [](const Proximity& p) { return toArray(Eigen::Vector3d(p.point_a)); },
          "(3,) closest point on link_a (checker: root frame; chain query: its base frame).")
      .def_prop_ro(
          "point_b", [](const Proximity& p) { return toArray(Eigen::Vector3d(p.point_b)); },
          "(3,) closest point on link_b, same frame.")
      .def("__repr__", &proximityRepr);

  nb::class_<DisabledCollision>(m, "DisabledCollision",
                                "A pair of links that is never checked, and why (as in SRDF: "
                                "Adjacent, Never, Always, ...).")
      .def(nb::init<std::string, std::string, std::string>(), nb::arg("link1"), nb::arg("link2"),
           nb::arg("reason") = "User")
      .def_rw("link1", &DisabledCollision::link1)
      .def_rw("link2", &DisabledCollision::link2)
      .def_rw("reason", &DisabledCollision::reason)
      .def_ro("source", &DisabledCollision::source,
              "Where the pair was read ('file.srdf:12'), or ''.")
      .def("__eq__",
           [](const DisabledCollision& a, const DisabledCollision& b) {
             // The comparison is ordered: (a, b) and (b, a) are different here even though they
             // name the same two links. The source is ignored, so a pair read from an SRDF file
             // equals the same pair written by hand, provided the reasons match as well.
             return a.link1 == b.link1 && a.link2 == b.link2 && a.reason == b.reason;
           })
      .def("__repr__", &disabledRepr);
}

// These calls go straight to the query, with no mutex and without giving up the interpreter lock,
// in contrast to PyCollisionChecker. clone() hands its result over as a shared_ptr, the holder
// that queryFromChecker in bind_ik.cpp asks for.
void bindQuery(nb::module_& m) {
  nb::class_<CollisionQuery>(
      m, "CollisionQuery",
      "The collision questions on one chain's joint vectors (CollisionChecker.for_chain):\n"
      "what the IK solvers ask. One object serves one thread; clone() makes another.")
      .def(
          "is_colliding",
          [](CollisionQuery& self, const JointValues& q, double margin) {
            return self.isColliding(q.values, margin);
          },
          nb::arg("q"), nb::arg("margin") = 0.0,
          "True when a checked pair is closer than margin metres at the chain vector q.")
      .def(
          "proximities",
          [](CollisionQuery& self, const JointValues& q, double within) {
            return self.proximities(q.values, within);
          },
          nb::arg("q"), nb::arg("within"),
          "The checked pairs closer than within metres at q, nearest first; points in the\n"
          "chain's base frame.")
      .def(
          "clone", [](const CollisionQuery& self) { return std::shared_ptr(self.clone()); },
          "An independent copy for another thread.");
}

// Each method follows one pattern: nanobind converts the arguments, run() does the C++ part
// without the interpreter lock, and the conversion to Python happens after run() has returned and
// the lock is back. A new method has to keep to it, and its lambda may capture the arguments by
// reference because run() finishes before the call does.
void bindChecker(nb::module_& m) {
  nb::class_<PyCollisionChecker>(
      m, "CollisionChecker",
      "Self- and environment-collision checks on a robot's collision geometry.\n\n"
      "Boxes, cylinders and spheres are used as they are; meshes (STL, DAE, OBJ) become the\n"
      "convex hull of their vertices. A link with several collision elements keeps them all.\n"
      "Adjacent links (one joint apart once fixed joints are collapsed) are never checked,\n"
      "nor the pairs of ``srdf`` (its <disable_collisions>) and ``disabled``.\n\n"
      "Joint vectors hold one value per joint of ``joint_names`` (the robot's independent\n"
      "joints, mimic joints follow); for a chain's vectors use for_chain(). Points are in the\n"
      "robot's root frame. Meshes are found as resolve_resource finds them (package_dirs,\n"
      "urdf_path; by default the robot's own, see Robot.urdf_path). The checker copies the\n"
      "robot when it is built and never reads it again: later edits of the robot do not\n"
      "change its answers.\n\n"
      "A link whose mesh cannot be found or read (missing, empty, corrupt) is left out of\n"
      "the checks with a warning naming the link and the file; strict_meshes=True (default:\n"
      "Robot.strict_meshes) makes that a RuntimeError.\n\n"
      "Raises ValueError for a robot without collision elements or an unknown link in the\n"
      "disabled pairs, RuntimeError for a mesh that cannot be made a solid or an SRDF that\n"
      "cannot be read.")
      .def(
          "__init__",
          [](PyCollisionChecker* self, RobotPtr robot,
             const std::optional<std::filesystem::path>& srdf,
             const std::optional<std::vector<DisabledCollision>>& disabled,
             const Paths& package_dirs, const std::optional<std::filesystem::path>& urdf_path,
             std::optional<bool> strict_meshes) {
            // The SRDF pairs come first and the caller's follow. Nothing is merged here, so a pair
            // named in both places is passed on twice.
            std::vector<DisabledCollision> pairs;
            if (srdf) pairs = yarvel::readSrdfDisabledCollisions(srdf->string());
            if (disabled) pairs.insert(pairs.end(), disabled->begin(), disabled->end());
            const auto options = resourceOptions(*robot, package_dirs, urdf_path, strict_meshes);
            // The robot is copied while this thread holds the interpreter lock,
            // so another thread's edits cannot race the copy; meshes load
            // without the lock, from the copy.
            const auto snapshot = yarvel::copyRobot(*robot);
            // The optional lets the checker be built inside the unlocked block and still be there
            // after it, without needing a default constructor. If the build throws, the release
            // object takes the interpreter lock back during unwinding, before the error is turned
            // into a Python exception.
            std::optional<CollisionChecker> made;
            {
              const nb::gil_scoped_release release;
              made.emplace(snapshot, pairs, options);
            }
            // Warnings about meshes left out were logged without the lock.
            forwardQueuedLogRecords();
            // __init__ is given raw storage, so the object is constructed in place. This comes
            // last, after the steps that can fail on a bad file, link or mesh, and thus a failed
            // call leaves the storage without an object.
            new (self) PyCollisionChecker(std::move(*made));
          },
          nb::arg("robot"), nb::arg("srdf") = nb::none(), nb::arg("disabled") = nb::none(),
          nb::kw_only(), nb::arg("package_dirs") = nb::none(), nb::arg("urdf_path") = nb::none(),
          nb::arg("strict_meshes") = nb::none())
      .def_prop_ro(
          "joint_names",
          [](PyCollisionChecker& self) {
            return self.run([](auto& c) { return c.getJointNames(); });
          },
          "Names of the joints of a joint vector, in order.")
      .def_prop_rw(
          "rest_configuration",
          [](PyCollisionChecker& self) {
            // toArray makes a NumPy array and so stays outside run(), where the interpreter lock
            // is held again.
            return toArray(self.run([](auto& c) { return c.getRestConfiguration(); }));
          },
          [](PyCollisionChecker& self, const JointValues& q_rest) {
            self.run([&](auto& c) { c.setRestConfiguration(q_rest.values); });
          },
          "The whole-robot joint vector (joint_names) at which for_chain() queries, and so the\n"
          "collision-aware IK solvers, hold the joints off their chain. By default each\n"
          "joint's zero clamped into its limits. Set it before the solver takes the checker;\n"
          "ValueError for a vector of the wrong length or with a non-finite value.")
      .def_prop_ro(
          "checked_pairs",
          [](PyCollisionChecker& self) {
            return self.run([](auto& c) { return c.getCheckedPairs(); });
          },
          "The (link, link) pairs checked against each other.")
      .def_prop_ro(
          "adjacent_pairs",
          [](PyCollisionChecker& self) {
            return self.run([](auto& c) { return c.getAdjacentPairs(); });
          },
          "The pairs left out because they are adjacent (reason 'Adjacent').")
      .def_prop_ro(
          "collision_links",
          [](PyCollisionChecker& self) {
            return self.run([](auto& c) { return c.getCollisionLinks(); });
          },
          "The links that carry collision geometry.")
      .def(
          "is_colliding",
          [](PyCollisionChecker& self, const JointValues& q, double margin) {
            return self.run([&](auto& c) { return c.isColliding(q.values, margin); });
          },
          nb::arg("q"), nb::arg("margin") = 0.0,
          "True when a checked pair (self or obstacle) is closer than margin metres at q\n"
          "(0: touching or penetrating; negative: penetrating deeper than -margin); stops at\n"
          "the first one. ValueError for a non-finite margin or a q of the wrong length.")
      .def(
          "minimum_distance",
          [](PyCollisionChecker& self, const JointValues& q) {
            return self.run([&](auto& c) { return c.minimumDistance(q.values); });
          },
          nb::arg("q"), "The nearest checked pair at q with its points, or None without pairs.")
      .def(
          "distances",
          [](PyCollisionChecker& self, const JointValues& q) {
            return self.run([&](auto& c) { return c.distances(q.values); });
          },
          nb::arg("q"), "Every checked pair with its distance and points, nearest first.")
      .def(
          "proximities",
          [](PyCollisionChecker& self, const JointValues& q, double within) {
            return self.run([&](auto& c) { return c.proximities(q.values, within); });
          },
          nb::arg("q"), nb::arg("within"), "The checked pairs closer than within metres at q.")
      .def(
          "add_obstacle",
          [](PyCollisionChecker& self, const std::string& name, const yarvel::Geometry& geometry,
             const std::optional<PoseArgument>& pose) {
            // The empty braces give the obstacle its default pose, which stays when pose is None.
            yarvel::Obstacle obstacle{name, geometry, {}};
            if (pose)
              obstacle.pose = transformFromOutside(pose->matrix, "pose", NonFinitePose::Refuse);
            // By now the pose has been converted, so a matrix that transformFromOutside throws on
            // leaves the checker unchanged.
            self.run([&](auto& c) { c.addObstacle(obstacle); });
          },
          nb::arg("name"), nb::arg("geometry"), nb::arg("pose") = nb::none(),
          "Adds an obstacle (a Geometry: box, sphere, cylinder or mesh) at pose (Transform or\n"
          "4x4 matrix; default identity) in the robot's root frame. ValueError for a name in\n"
          "use or a non-positive size, RuntimeError for a mesh that cannot be read.")
      .def(
          "move_obstacle",
          [](PyCollisionChecker& self, const std::string& name, const PoseArgument& pose) {
            // Converted before run() for the same reason as in add_obstacle: it needs no mutex,
            // and an error in it must not touch the checker.
            const auto transform = transformFromOutside(pose.matrix, "pose", NonFinitePose::Refuse);
            self.run([&](auto& c) { c.moveObstacle(name, transform); });
          },
          nb::arg("name"), nb::arg("pose"), "Moves an obstacle; ValueError for an unknown name.")
      .def(
          "remove_obstacle",
          [](PyCollisionChecker& self, const std::string& name) {
            self.run([&](auto& c) { c.removeObstacle(name); });
          },
          nb::arg("name"), "Removes an obstacle; ValueError for an unknown name.")
      .def_prop_ro(
          "obstacles",
          [](PyCollisionChecker& self) {
            std::vector<std::string> names;
            // run() returns its own vector, which the range-for keeps alive for the whole loop.
            // The names are therefore collected from a copy, after the mutex has been released.
            for (const auto& obstacle : self.run([](auto& c) { return c.getObstacles(); })) {
              names.push_back(obstacle.name);
            }
            return names;
          },
          "Names of the obstacles, in the order they were added.")
      .def(
          "for_chain",
          [](PyCollisionChecker& self, const std::string& base_link, const std::string& end_link,
             const OptionalJointValues& q_rest) {
            // The shared_ptr is made from what forChain returns, so Python and a solver that was
            // given the query can share ownership of it. The query is built under the checker's
            // mutex, but later calls on it no longer pass through this checker.
            return std::shared_ptr(self.run([&](auto& c) {
              return c.forChain(base_link, end_link, Eigen::VectorXd(q_rest.values));
            }));
          },
          nb::arg("base_link"), nb::arg("end_link"), nb::arg("q_rest") = nb::none(),
          "A CollisionQuery on the joint vectors of the chain from base_link ('' for the root)\n"
          "to end_link; the other joints keep their values in q_rest (a whole-robot vector,\n"
          "default rest_configuration), points come in the chain's base frame. It copies the\n"
          "obstacles as they are now and leaves out the pairs the chain cannot move (fixed\n"
          "relative to each other whatever its joints do); one of those in contact at q_rest\n"
          "is named in a warning, once.")
      .def(
          "copy",
          [](PyCollisionChecker& self) {
            return self.run([](auto& c) { return PyCollisionChecker(c); });
          },
          "An independent copy (the geometry is shared), e.g. for another thread.")
      .def("__repr__", &checkerRepr);
}

// Free functions that work on lists of pairs and hold no state between calls, so none of them
// needs the mutex of PyCollisionChecker.
void bindMatrix(nb::module_& m) {
  m.def(
      "compute_disabled_collisions",
      [](RobotPtr robot, std::size_t samples, std::uint64_t seed, const Paths& package_dirs,
         const std::optional<std::filesystem::path>& urdf_path, std::optional<bool> strict_meshes) {
        // The same plan as in the constructor of CollisionChecker: read the options and copy the
        // robot while the interpreter lock is held, compute without it, then pass on the queued
        // log records once it is back.
        const auto options = resourceOptions(*robot, package_dirs, urdf_path, strict_meshes);
        const auto snapshot = yarvel::copyRobot(*robot);  // under the interpreter lock
        std::vector<DisabledCollision> pairs;
        {
          const nb::gil_scoped_release release;
          pairs = yarvel::computeDisabledCollisions(snapshot, {samples, seed}, options);
        }
        forwardQueuedLogRecords();  // what was logged without the lock
        return pairs;
      },
      nb::arg("robot"), nb::arg("samples") = 10000, nb::arg("seed") = 0, nb::kw_only(),
      nb::arg("package_dirs") = nb::none(), nb::arg("urdf_path") = nb::none(),
      nb::arg("strict_meshes") = nb::none(),
      "The allowed-collision matrix as robot set-up tools compute it: adjacent pairs, then\n"
      "over `samples` random in-limit configurations the pairs never in contact ('Never')\n"
      "and those always in contact ('Always', also logged as a warning). ValueError for\n"
      "0 samples.");
  m.def(
      "read_srdf",
      [](const std::filesystem::path& path) {
        return yarvel::readSrdfDisabledCollisions(path.string());
      },
      nb::arg("path"),
      "The <disable_collisions> pairs of an SRDF file. RuntimeError when it cannot be read.");
  m.def(
      "write_srdf",
      [](const std::filesystem::path& path, const std::string& robot_name,
         const std::vector<DisabledCollision>& pairs) {
        yarvel::writeSrdf(path.string(), robot_name, pairs);
      },
      nb::arg("path"), nb::arg("robot_name"), nb::arg("pairs"),
      "Writes the pairs as an SRDF file of <disable_collisions> elements.");
  m.def("srdf_text", &yarvel::srdfText, nb::arg("robot_name"), nb::arg("pairs"),
        "The SRDF document write_srdf writes, as text.");
}

}  // namespace

// The order of these calls is free: no default argument in them holds one of the bound types, and
// nanobind looks the types up when a function is called. What matters is that all four have run
// before Python uses the module.
void bind_collision(nb::module_& m) {
  bindResults(m);
  bindQuery(m);
  bindChecker(m);
  bindMatrix(m);
}
