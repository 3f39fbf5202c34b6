#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/resource_path.hpp"
#include "yarvel/robot_model.hpp"

namespace yarvel {

/// A robot model: links and joints in insertion order, a root link, and lookup
/// tables (names, each link's parent joint and child joints). Copies share
/// their links and joints.
///
/// Lookups and validate() always reflect each joint's current link names,
/// whatever the order of calls: the tables are kept current by addLink and
/// addJoint, and a joint whose parent or child link is changed after it was
/// added (Joint::setParentLink, setChildLink) is re-indexed by the next lookup.
///
/// Threads: any number of threads may call const member functions of one robot
/// at once, as long as no thread changes the robot, or one of its links or
/// joints, meanwhile. A change must be ordered before later reads by the
/// program (a mutex, a thread start or join, Python's interpreter lock).
/// Kinematics objects and solvers read the robot only while they are built.
class YARVEL_API Robot {
 public:
  explicit Robot(const std::string& name) : name_(name) {}

  const std::string& getName() const { return name_; }
  const std::string& getRootLink() const { return root_link_; }
  /// Stores the name unchecked.
  void setRootLink(const std::string& name) { root_link_ = name; }

  /// Appends a link (no duplicate check; validate() reports duplicates) and
  /// indexes it. Throws std::invalid_argument for a null link; when it throws
  /// (std::bad_alloc included), the robot is unchanged.
  void addLink(std::shared_ptr<Link> link);
  /// Appends a joint (no duplicate check; validate() reports duplicates) and
  /// indexes it under its name, its parent link and its child link. Throws
  /// std::invalid_argument for a null joint; when it throws (std::bad_alloc
  /// included), the robot is unchanged.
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
  /// Every joint that is not Fixed, in joint order, mimic joints included.
  std::vector<std::shared_ptr<Joint>> getActuatedJoints() const;
  /// The robot's degrees of freedom: every joint that is neither Fixed nor a
  /// mimic of another (Joint::getMimic), in joint order.
  std::vector<std::shared_ptr<Joint>> getIndependentJoints() const;

  /// Where the files the robot names (meshes, textures) are found: the file it
  /// was read from (URDFParser::parseFile stores its absolute path) and the
  /// package folders it was loaded with. Collision checkers and viewers use
  /// them when they are given none. Empty for a robot built in code or read
  /// from text.
  const ResourceOptions& getResourceOptions() const { return resources_; }
  void setResourceOptions(ResourceOptions resources) { resources_ = std::move(resources); }

  /// Rebuilds every lookup table from the vectors. Never needed: lookups
  /// follow link edits by themselves. It writes the tables, so no other thread
  /// may use the robot meanwhile.
  void buildMaps() const;

  /// Checks that the model is a tree rooted at the root link: unique link and
  /// joint names, joints between existing links, at most one parent joint per
  /// link, no cycle; and that every mimic follows another existing joint that
  /// moves the same way (both turn or both slide; none fixed, floating or
  /// planar), with no loop of mimics. Logs the first structural error and returns false;
  /// disconnected links are only warned about.
  bool validate() const;
  /// The first structural error validate() would log (e.g. "Duplicate link
  /// name 'l2'"), or nothing for a valid model. Logs nothing.
  std::optional<std::string> findProblem() const;

 private:
  std::string name_;
  std::string root_link_;
  ResourceOptions resources_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::shared_ptr<Joint>> joints_;
  void index(const std::shared_ptr<Link>& link) const;
  void index(const std::shared_ptr<Joint>& joint) const;
  /// Appends `item` and indexes it; when indexing throws, the item is dropped
  /// again and the tables are rebuilt at the next lookup.
  template <typename Item>
  void appendThenIndex(std::vector<std::shared_ptr<Item>>& items, std::shared_ptr<Item> item);
  /// Brings the tables up to date with the joints' link names (see the class comment).
  void followLinkEdits() const;

  /// How far the tables are known to be current: the link-edit count at the
  /// last check, or kTablesInvalid after an add that failed half-way; and the
  /// mutex that lets one reader at a time bring them up to date. A copy takes
  /// the count and a mutex of its own.
  class TableState {
   public:
    static constexpr std::uint64_t kTablesInvalid = ~std::uint64_t{0};
    TableState() = default;
    TableState(const TableState& other) : current_at(other.current_at.load()) {}
    TableState& operator=(const TableState& other) {
      current_at.store(other.current_at.load());
      return *this;
    }
    std::atomic<std::uint64_t> current_at{0};
    std::mutex mutex;
  };
  mutable TableState table_state_;

  // Mutable for buildMaps() and followLinkEdits(); lookups otherwise only read them.
  mutable std::unordered_map<std::string, std::shared_ptr<Link>> link_map_;
  mutable std::unordered_map<std::string, std::shared_ptr<Joint>> joint_map_;
  mutable std::unordered_map<std::string, std::shared_ptr<Joint>> parent_joint_map_;
  mutable std::unordered_map<std::string, std::vector<std::shared_ptr<Joint>>> child_joints_map_;
};

}  // namespace yarvel
