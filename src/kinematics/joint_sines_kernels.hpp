#pragma once

// The vector part of sinCos, compiled once per instruction set
// (joint_sines_baseline.cpp, joint_sines_avx2.cpp). Only plain data crosses
// this interface, as in src/batch/batch_kernels.hpp: an inline function shared
// with the rest of the library could otherwise be emitted with AVX2
// instructions and picked by the linker for baseline callers too.

#include <cstddef>

namespace yarvel::detail {

/// sines[i] and cosines[i] for i < count rounded up to whole vectors, those
/// of angles beyond +-kVectorRange left to the caller: false if there are any.
struct SinCosKernel {
  bool (*run)(const double* angles, std::size_t count, double* sines, double* cosines);
};

/// Beyond this the vector form reduces an angle differently (with more terms
/// of pi/2, or lane by lane) depending on its neighbours in the vector, so
/// that one angle's bits would depend on the others: those go through std::sin
/// and std::cos. Ten turns either way; no joint moves that far in practice.
constexpr double kVectorRange = 0x1.f6a7a2955385ep+5;  // 20 pi, as xsimd rounds it

const SinCosKernel& baselineSinCos();
/// Null where the library was built without it (not for x86-64).
const SinCosKernel* avx2SinCos();

}  // namespace yarvel::detail
