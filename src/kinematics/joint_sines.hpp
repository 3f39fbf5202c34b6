#pragma once

#include <cstddef>

namespace yarvel::detail {

/// The most angles sinCos takes at once. A multiple of every SIMD width it may
/// run at, so that the angles are always computed whole vectors at a time.
constexpr std::size_t kSineBlock = 16;
/// The most angles sinCos computes in one vector: it reads and writes entries
/// up to the next multiple of this after the `count` first.
constexpr std::size_t kSineLanes = 4;

/// sines[i] = sin(angles[i]) and cosines[i] = cos(angles[i]) for i < count (at
/// most kSineBlock), several angles per instruction with xsimd, for the widest
/// SIMD unit the CPU has (chosen at run time). All three arrays hold kSineBlock
/// entries: the entries from count up to the next multiple of kSineLanes are
/// computed as well. Within +-20 pi each result is within 2 units in the last
/// place of the exact one, and sin(0) = 0, cos(0) = 1 exactly; larger and
/// non-finite angles go through std::sin and std::cos instead. A given angle
/// gets the same result in every lane whatever its neighbours, so equal angles
/// give equal bits.
void sinCos(const double* angles, std::size_t count, double* sines, double* cosines);

}  // namespace yarvel::detail
