#pragma once

// Registration functions of the _yarvel module, one per family. module.cpp
// calls them in this order, which is the order the classes appear in the module.

#include <nanobind/nanobind.h>

#include <cstdio>
#include <string>

namespace nb = nanobind;

/// Enums, Transform, the model records, Link, Joint and Robot.
void bind_model(nb::module_& m);
/// URDFParser.
void bind_urdf(nb::module_& m);
/// KinematicChain, ForwardKinematics and JacobianCalculator.
void bind_kinematics(nb::module_& m);
/// SolverConfig, SolverStatus, IKResult, IKSolver and SQPIKSolver.
void bind_ik(nb::module_& m);

/// `value` as printf's "%f" writes it, whatever its magnitude.
inline std::string formatFixed(double value) {
  const int length = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}
