#pragma once

// A process-wide count of link edits on joints that belong to a robot
// (Joint::setParentLink and setChildLink after Robot::addJoint). A robot
// compares it with the count at which its lookup tables were last known to be
// current, so that a lookup costs one atomic load while nothing was edited.

#include <cstdint>

namespace yarvel {
namespace detail {

/// The current count (acquire load): every edit counted so far is visible.
std::uint64_t linkEditCount();
/// Counts one more edit and returns the new count.
std::uint64_t countLinkEdit();

}  // namespace detail
}  // namespace yarvel
