#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/robot_model.hpp"

namespace yarvel {

/// A robot model: links and joints in insertion order, a root link, and name
/// lookups built lazily. Copies share their links and joints.
class YARVEL_API Robot {
 public:
  explicit Robot(const std::string& name) : name_(name) {}

  const std::string& getName() const { return name_; }
  const std::string& getRootLink() const { return root_link_; }
  /// Stores the name unchecked.
  void setRootLink(const std::string& name) { root_link_ = name; }

  /// Appends a link (no duplicate check); the next lookup rebuilds the maps.
  void addLink(std::shared_ptr<Link> link);
  /// Appends a joint (no duplicate check); the next lookup rebuilds the maps.
  void addJoint(std::shared_ptr<Joint> joint);

  const std::vector<std::shared_ptr<Link>>& getLinks() const { return links_; }
  const std::vector<std::shared_ptr<Joint>>& getJoints() const { return joints_; }

  /// Link by exact name, or an empty pointer. Of two links with one name, the later one.
  std::shared_ptr<Link> getLink(const std::string& name) const;
  /// Joint by exact name, or an empty pointer.
  std::shared_ptr<Joint> getJoint(const std::string& name) const;
  /// The first joint, in joint order, whose child is `link`; empty if none.
  std::shared_ptr<Joint> getParentJoint(const std::string& link) const;
  /// Every joint whose parent is `link`, in joint order.
  std::vector<std::shared_ptr<Joint>> getChildJoints(const std::string& link) const;
  /// Every joint that is not Fixed, in joint order.
  std::vector<std::shared_ptr<Joint>> getActuatedJoints() const;

  /// Rebuilds the name maps from the vectors; lookups call it when needed.
  void buildMaps() const;

  /// Checks that the model is a tree rooted at the root link. Logs the first
  /// structural error and returns false; disconnected links are only warned about.
  bool validate() const;

 private:
  std::string name_;
  std::string root_link_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::shared_ptr<Joint>> joints_;
  mutable std::unordered_map<std::string, std::shared_ptr<Link>> link_map_;
  mutable std::unordered_map<std::string, std::shared_ptr<Joint>> joint_map_;
  mutable bool maps_built_ = false;
};

}  // namespace yarvel
