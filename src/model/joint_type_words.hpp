#pragma once

// The URDF word of each joint type ("revolute", ...): read by the URDF reader
// and written in the model's messages.

#include <cstddef>

#include "yarvel/robot_model.hpp"

namespace yarvel::detail {

struct JointTypeWord {
  const char* word;
  JointType type;
};

inline constexpr JointTypeWord kJointTypeWords[] = {
    {"fixed", JointType::Fixed},           {"revolute", JointType::Revolute},
    {"continuous", JointType::Continuous}, {"prismatic", JointType::Prismatic},
    {"floating", JointType::Floating},     {"planar", JointType::Planar},
};

/// The URDF word of `type`, "unknown" for a value outside the enumeration.
inline const char* jointTypeWord(JointType type) {
  for (const JointTypeWord& entry : kJointTypeWords) {
    if (entry.type == type) return entry.word;
  }
  return "unknown";
}

}  // namespace yarvel::detail
