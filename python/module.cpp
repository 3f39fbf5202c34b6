// Entry point of the _yarvel extension module.

#include <nanobind/nanobind.h>

#include "bindings.hpp"

NB_MODULE(_yarvel, m) {
  m.doc() = "Python bindings for yarvel robotics library";
  m.attr("__version__") = YARVEL_VERSION;

  // Later families refer to types registered by earlier ones (default
  // arguments, base classes), so the order matters.
  bind_model(m);
  bind_urdf(m);
  bind_kinematics(m);
  bind_ik(m);
}
