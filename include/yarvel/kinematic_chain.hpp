#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

/// The serial path of a robot from a base link down to an end link, built by
/// walking parent joints up from the end link. Immutable after construction.
class YARVEL_API KinematicChain {
 public:
  /// Note the order: end link before base link. An empty base link selects the
  /// robot's root link. Throws std::invalid_argument for a null robot or an
  /// unknown link, std::runtime_error when the base is not an ancestor of the end.
  KinematicChain(std::shared_ptr<const Robot> robot, const std::string& end_link,
                 const std::string& base_link);

  /// Number of actuated joints (the DOF).
  std::size_t getNumJoints() const { return joints_.size(); }
  /// Actuated joints, base side first.
  const std::vector<std::shared_ptr<Joint>>& getJoints() const { return joints_; }
  /// Every joint of the path, fixed ones included, base side first.
  const std::vector<std::shared_ptr<Joint>>& getAllJoints() const { return all_joints_; }
  /// Every link of the path, base link first, end link last.
  const std::vector<std::string>& getLinkNames() const { return link_names_; }
  const std::string& getBaseLink() const { return base_link_; }
  const std::string& getEndLink() const { return end_link_; }
  /// Origin transform of each joint of getAllJoints(), at the same index.
  const std::vector<Transform>& getStaticTransforms() const { return static_transforms_; }

  /// Joints on the parent walk from `from` up to `to`, nearest to `from` first;
  /// empty when `to` is not an ancestor of `from`.
  std::vector<std::shared_ptr<Joint>> findPath(const std::string& from,
                                               const std::string& to) const;

 private:
  void buildChain();

  std::shared_ptr<const Robot> robot_;
  std::string base_link_;
  std::string end_link_;
  std::vector<std::shared_ptr<Joint>> joints_;
  std::vector<std::shared_ptr<Joint>> all_joints_;
  std::vector<std::string> link_names_;
  std::vector<Transform> static_transforms_;
};

}  // namespace yarvel
