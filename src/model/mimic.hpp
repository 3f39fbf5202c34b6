#pragma once

#include <memory>
#include <optional>
#include <string>

#include "yarvel/robot.hpp"
#include "yarvel/robot_model.hpp"

namespace yarvel::detail {

/// Where a mimic joint's value comes from once its chain of mimics is followed
/// to the end: value = multiplier * q(source) + offset, `source` being a joint
/// that mimics no other.
struct ResolvedMimic {
  std::shared_ptr<Joint> source;
  double multiplier = 1.0;
  double offset = 0.0;
};

/// Why `mimic` (an actuated joint with a mimic) cannot follow `source`
/// (nullptr: no joint has the name it gives), as Robot::validate() reports it;
/// nothing when it can. Loops are not looked for. A fixed joint's mimic is
/// never followed: it has no value to take.
std::optional<std::string> mimicLinkProblem(const Joint& mimic, const Joint* source);

/// Follows the mimics from `joint` (actuated, with a mimic) to the joint that drives
/// them all, composing multipliers and offsets. On a link that cannot be
/// followed, or a loop, returns no source and sets `problem` to the message
/// Robot::validate() gives.
ResolvedMimic resolveMimic(const Robot& robot, const Joint& joint, std::string& problem);

/// The loop message for `joint`, whose mimic leads back to it.
std::string mimicLoopMessage(const Joint& joint);

}  // namespace yarvel::detail
