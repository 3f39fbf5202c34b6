#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/robot_model.hpp"

namespace yarvel {

/// A robot model: links and joints in insertion order, a root link, and lookup
/// tables (names, each link's parent joint and child joints) kept current by
/// addLink/addJoint. Copies share their links and joints.
///
/// Const member functions never write, so any number of threads may read one
/// robot at once as long as none of them changes it. The tables index joints by
/// the link names they hold when added; after changing a joint's parent or
/// child link in place, call buildMaps().
class YARVEL_API Robot {
 public:
  explicit Robot(const std::string& name) : name_(name) {}

  const std::string& getName() const { return name_; }
  const std::string& getRootLink() const { return root_link_; }
  /// Stores the name unchecked.
  void setRootLink(const std::string& name) { root_link_ = name; }

  /// Appends a link (no duplicate check; validate() reports duplicates) and indexes it.
  void addLink(std::shared_ptr<Link> link);
  /// Appends a joint (no duplicate check; validate() reports duplicates) and
  /// indexes it under its name, its parent link and its child link.
  void addJoint(std::shared_ptr<Joint> joint);

  const std::vector<std::shared_ptr<Link>>& getLinks() const { return links_; }
  const std::vector<std::shared_ptr<Joint>>& getJoints() const { return joints_; }

  /// Link by exact name, or an empty pointer. Of two links with one name, the
  /// later one. Constant time.
  std::shared_ptr<Link> getLink(const std::string& name) const;
  /// Joint by exact name, or an empty pointer. Of two joints with one name, the
  /// later one. Constant time.
  std::shared_ptr<Joint> getJoint(const std::string& name) const;
  /// The first joint, in joint order, whose child is `link`; empty if none. Constant time.
  std::shared_ptr<Joint> getParentJoint(const std::string& link) const;
  /// Every joint whose parent is `link`, in joint order. Linear in their number.
  std::vector<std::shared_ptr<Joint>> getChildJoints(const std::string& link) const;
  /// Every joint that is not Fixed, in joint order.
  std::vector<std::shared_ptr<Joint>> getActuatedJoints() const;

  /// Rebuilds every lookup table from the vectors. Only needed after a joint's
  /// links were changed in place; it writes the tables, so no other thread may
  /// use the robot meanwhile.
  void buildMaps() const;

  /// Checks that the model is a tree rooted at the root link: unique link and
  /// joint names, joints between existing links, at most one parent joint per
  /// link, no cycle. Logs the first structural error and returns false;
  /// disconnected links are only warned about.
  bool validate() const;

 private:
  std::string name_;
  std::string root_link_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::shared_ptr<Joint>> joints_;
  void index(const std::shared_ptr<Link>& link) const;
  void index(const std::shared_ptr<Joint>& joint) const;

  // Mutable only for buildMaps(); const lookups read them and never write.
  mutable std::unordered_map<std::string, std::shared_ptr<Link>> link_map_;
  mutable std::unordered_map<std::string, std::shared_ptr<Joint>> joint_map_;
  mutable std::unordered_map<std::string, std::shared_ptr<Joint>> parent_joint_map_;
  mutable std::unordered_map<std::string, std::vector<std::shared_ptr<Joint>>> child_joints_map_;
};

}  // namespace yarvel
