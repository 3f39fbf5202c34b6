#include "model/mimic.hpp"

#include <utility>

#include "model/joint_type_words.hpp"
#include "model/log_text.hpp"

namespace yarvel::detail {
namespace {

// Kinds of motion a mimic must share with the joint it follows.
enum class Motion { Turns, Slides, Other };

Motion motionOf(JointType type) {
  switch (type) {
    case JointType::Revolute:
    case JointType::Continuous:
      return Motion::Turns;
    case JointType::Prismatic:
      return Motion::Slides;
    default:
      return Motion::Other;
  }
}

std::string quotedName(const std::string& name) { return "'" + loggedName(name) + "'"; }

}  // namespace

std::optional<std::string> mimicLinkProblem(const Joint& mimic, const Joint* source) {
  const std::string& followed = mimic.getMimic()->joint;
  const std::string prefix = "Joint " + quotedName(mimic.getName());
  if (!source) {
    return prefix + " mimics joint " + quotedName(followed) + ", which does not exist";
  }
  if (source == &mimic || followed == mimic.getName()) return prefix + " mimics itself";
  // Fixed joints have no value to give; floating and planar ones have more
  // than one, and the kinematics move them as the identity.
  if (motionOf(mimic.getType()) == Motion::Other) {
    return prefix + " is " + jointTypeWord(mimic.getType()) + " and cannot mimic joint " +
           quotedName(followed);
  }
  if (motionOf(source->getType()) == Motion::Other) {
    return prefix + " mimics joint " + quotedName(followed) + ", which is " +
           jointTypeWord(source->getType());
  }
  // An angle is no length: the multiplier would have to carry a unit.
  if (motionOf(mimic.getType()) != motionOf(source->getType())) {
    return prefix + " (" + jointTypeWord(mimic.getType()) + ") mimics joint " +
           quotedName(followed) + " (" + jointTypeWord(source->getType()) +
           "), which moves in another way";
  }
  return std::nullopt;
}

std::string mimicLoopMessage(const Joint& joint) {
  return "Joint " + quotedName(joint.getName()) + " mimics joint " +
         quotedName(joint.getMimic()->joint) + " in a loop of mimic joints";
}

ResolvedMimic resolveMimic(const Robot& robot, const Joint& joint, std::string& problem) {
  ResolvedMimic resolved;
  const Joint* current = &joint;
  std::shared_ptr<Joint> source;
  // A walk longer than the robot has joints goes round a loop, and is on it by then.
  for (std::size_t steps = 0; current->getMimic(); ++steps) {
    if (steps == robot.getJoints().size()) {
      problem = mimicLoopMessage(*current);
      return {};
    }
    const JointMimic& mimic = *current->getMimic();
    source = robot.getJoint(mimic.joint);
    if (auto link_problem = mimicLinkProblem(*current, source.get())) {
      problem = std::move(*link_problem);
      return {};
    }
    // value(joint) = M value(current) + O and value(current) = m value(source) + o.
    resolved.offset += resolved.multiplier * mimic.offset;
    resolved.multiplier *= mimic.multiplier;
    current = source.get();
  }
  resolved.source = std::move(source);
  return resolved;
}

}  // namespace yarvel::detail
