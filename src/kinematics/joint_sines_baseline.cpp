// The sines for the instruction set the library is built for (SSE2 on x86-64),
// which every processor it runs on has.
#define YARVEL_SINES_ARCH xsimd::default_arch
#define YARVEL_SINES_NAMESPACE baseline
#include "kinematics/joint_sines_impl.hpp"

namespace yarvel::detail {

const SinCosKernel& baselineSinCos() { return baseline::kernel(); }

}  // namespace yarvel::detail
