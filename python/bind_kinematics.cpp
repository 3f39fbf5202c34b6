// Bindings of the kinematics family: KinematicChain, ForwardKinematics and
// JacobianCalculator. Each keeps the robot alive through its shared pointer.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <memory>
#include <string>
#include <type_traits>

#include "bindings.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

using namespace yarvel;

// JacobianCalculator holds maps of unique pointers, whose copy constructor
// std::is_copy_constructible cannot see is ill-formed; tell nanobind not to
// generate a copy for it.
namespace nanobind::detail {
template <>
struct is_copy_constructible<JacobianCalculator> : std::false_type {};
}  // namespace nanobind::detail

namespace {

using RobotPtr = std::shared_ptr<const Robot>;

void bindKinematicChain(nb::module_& m) {
  nb::class_<KinematicChain>(m, "KinematicChain")
      .def(nb::init<RobotPtr, const std::string&, const std::string&>(), nb::arg("robot"),
           nb::arg("end_link"), nb::arg("base_link") = "")
      .def("get_num_joints", &KinematicChain::getNumJoints)
      .def("get_joints", &KinematicChain::getJoints)
      .def("get_link_names", &KinematicChain::getLinkNames)
      .def("get_end_link", &KinematicChain::getEndLink)
      .def("get_base_link", &KinematicChain::getBaseLink)
      .def("get_static_transforms", &KinematicChain::getStaticTransforms, nb::rv_policy::copy)
      .def("get_all_joints", &KinematicChain::getAllJoints);
}

void bindForwardKinematics(nb::module_& m) {
  nb::class_<ForwardKinematics>(m, "ForwardKinematics")
      .def(nb::init<RobotPtr, const std::string&, const std::string&>(), nb::arg("robot"),
           nb::arg("end_link"), nb::arg("base_link") = "")
      .def("compute", &ForwardKinematics::compute, nb::arg("joint_angles"),
           nb::arg("check_bounds") = false)
      .def("compute_to_link", &ForwardKinematics::computeToLink, nb::arg("joint_angles"),
           nb::arg("target_link"), nb::arg("check_bounds") = false)
      .def("compute_all_link_transforms", &ForwardKinematics::computeAllLinkTransforms,
           nb::arg("joint_angles"), nb::arg("check_bounds") = false)
      .def("get_chain", &ForwardKinematics::getChain, nb::rv_policy::copy)
      .def("get_num_joints", &ForwardKinematics::getNumJoints)
      .def_prop_ro("num_joints", &ForwardKinematics::getNumJoints);
}

void bindJacobianCalculator(nb::module_& m) {
  nb::class_<JacobianCalculator>(m, "JacobianCalculator")
      .def(nb::init<RobotPtr, const std::string&, const std::string&>(), nb::arg("robot"),
           nb::arg("end_link"), nb::arg("base_link") = "")
      .def(
          "compute",
          [](const JacobianCalculator& calculator, const Eigen::VectorXd& joint_angles,
             JacobianType type, const std::string& target_link) {
            return toArray(calculator.compute(joint_angles, type, target_link));
          },
          nb::arg("joint_angles"), nb::arg("type") = JacobianType::Analytic,
          nb::arg("target_link") = "")
      .def(
          "compute_jacobian_derivative",
          [](const JacobianCalculator& calculator, const Eigen::VectorXd& joint_angles,
             const Eigen::VectorXd& joint_velocities, JacobianType type,
             const std::string& target_link) {
            return toArray(calculator.computeJacobianDerivative(joint_angles, joint_velocities,
                                                                type, target_link));
          },
          nb::arg("joint_angles"), nb::arg("joint_velocities"),
          nb::arg("type") = JacobianType::Analytic, nb::arg("target_link") = "")
      .def("is_singular", &JacobianCalculator::isSingular, nb::arg("joint_angles"),
           nb::arg("threshold") = 1e-6, nb::arg("type") = JacobianType::Analytic,
           nb::arg("target_link") = "")
      .def("get_manipulability", &JacobianCalculator::getManipulability, nb::arg("joint_angles"),
           nb::arg("type") = JacobianType::Analytic, nb::arg("target_link") = "")
      .def("get_condition_number", &JacobianCalculator::getConditionNumber, nb::arg("joint_angles"),
           nb::arg("type") = JacobianType::Analytic, nb::arg("target_link") = "")
      .def_static(
          "convert_jacobian",
          [](const Eigen::MatrixXd& jacobian, const Transform& pose, JacobianType from,
             JacobianType to) {
            return toArray(JacobianCalculator::convertJacobian(jacobian, pose, from, to));
          },
          nb::arg("jacobian"), nb::arg("pose"), nb::arg("from_type"), nb::arg("to_type"));
}

}  // namespace

void bind_kinematics(nb::module_& m) {
  bindKinematicChain(m);
  bindForwardKinematics(m);
  bindJacobianCalculator(m);
}
