#pragma once

// The choice between SIMD code compiled for the baseline instruction set and
// the same code compiled with -mavx2 -mfma (see YARVEL_AVX2_SOURCES in
// CMakeLists.txt and src/batch/CMakeLists.txt). Include it only from code built
// for the baseline: the choice must run on every processor.

#include <cstdlib>
#include <cstring>
#include <xsimd/xsimd.hpp>

namespace yarvel::detail {

/// `avx2` (null where the library was built without it) when this processor
/// has AVX2 and FMA, `baseline` otherwise. YARVEL_SIMD=baseline keeps
/// every caller to the baseline on any processor, to compare the two or to
/// test the baseline on a machine that has more.
template <class Kernels>
const Kernels& bestKernels(const Kernels& baseline, const Kernels* avx2) {
  const char* wanted = std::getenv("YARVEL_SIMD");
  if (wanted != nullptr && std::strcmp(wanted, "baseline") == 0) return baseline;
  if (avx2 != nullptr && xsimd::available_architectures().fma3_avx2) return *avx2;
  return baseline;
}

}  // namespace yarvel::detail
