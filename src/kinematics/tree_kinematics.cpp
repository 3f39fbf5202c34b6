/*
 * Computes forward kinematics and Jacobians for the links reached from a base link, all driven by
 * one joint vector. The constructor flattens the robot into walk_, a list of links with parents
 * and snapshot entries, and into per-entry vectors of names, types, limits and ranges; later calls
 * read only these, so they take no Robot. Link indices (indexOf) and joint vector entries
 * (entryOf) are separate numberings. A Jacobian first fills the poses of the whole tree, then
 * climbs parent by parent from the requested link to the base.
 */
#include "yarvel/tree_kinematics.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "kinematics/tree_walk.hpp"
#include "model/mimic.hpp"

namespace yarvel {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The joints that take an entry of the joint vector, in the robot's joint
// order (see the class comment).
std::vector<const Joint*> entryJoints(const Robot& robot, const detail::TreeWalk& walk) {
  // A mimic adds its source instead of itself, so several mimics of one joint share a single
  // entry, and a source that the walk did not reach still gets one.
  std::unordered_set<const Joint*> drivers;
  // Starts at 1 because the base link at index 0 has a null joint.
  for (std::size_t link = 1; link < walk.joints.size(); ++link) {
    const Joint& joint = *walk.joints[link];
    if (!joint.isActuated()) continue;
    if (!joint.getMimic()) {
      drivers.insert(&joint);
      continue;
    }
    std::string problem;
    const auto source = detail::resolveMimic(robot, joint, problem).source;
    if (source) drivers.insert(source.get());
  }
  std::vector<const Joint*> ordered;
  // Goes through the robot's list because the set is ordered by pointer hash, which would make the
  // entry numbers vary between runs.
  for (const auto& joint : robot.getJoints()) {
    if (drivers.count(joint.get())) ordered.push_back(joint.get());
  }
  return ordered;
}

// A continuous joint counts as unbounded even when it carries limits, so jointRange gives it -pi
// to pi.
std::optional<JointLimits> ownLimits(const Joint& joint) {
  if (joint.getType() == JointType::Continuous) return std::nullopt;
  return joint.getLimits();
}

}  // namespace

// Turns optional bounds into a finite interval, treating an infinite or NaN bound as absent. With
// one usable bound the interval extends one full turn from it: a lower bound of 1 alone gives 1 to
// about 7.28.
std::pair<double, double> jointRange(const std::optional<JointLimits>& bounds) {
  const bool has_lower = bounds && std::isfinite(bounds->lower);
  const bool has_upper = bounds && std::isfinite(bounds->upper);
  if (has_lower && has_upper) return {bounds->lower, bounds->upper};
  if (has_lower) return {bounds->lower, bounds->lower + 2 * kPi};
  if (has_upper) return {bounds->upper - 2 * kPi, bounds->upper};
  return {-kPi, kPi};
}

TreeKinematics::TreeKinematics(const Robot& robot, const std::string& base_link) {
  if (const auto problem = robot.findProblem()) throw std::invalid_argument(*problem);
  const std::string& base = base_link.empty() ? robot.getRootLink() : base_link;
  if (!robot.getLink(base)) {
    throw std::invalid_argument("Base link '" + base + "' not found in robot");
  }
  // A first walk finds the joints below the base, which decide the entries;
  // the second gives every joint its entry.
  const detail::TreeWalk links_only =
      detail::walkTree(robot, base, [](const Joint&) { return -1; });
  std::unordered_map<const Joint*, int> entry_of;
  for (const Joint* joint : entryJoints(robot, links_only)) {
    // The size before the push is the new entry's number, which keeps the map and the four vectors
    // below aligned.
    entry_of.emplace(joint, static_cast<int>(joint_names_.size()));
    joint_names_.push_back(joint->getName());
    joint_types_.push_back(joint->getType());
    limits_.push_back(ownLimits(*joint));
    ranges_.push_back(jointRange(limits_.back()));
  }
  walk_ =
      std::make_unique<detail::TreeWalk>(detail::walkTree(robot, base, [&](const Joint& source) {
        const auto found = entry_of.find(&source);
        return found == entry_of.end() ? -1 : found->second;
      }));
  // The names are copied while the joint pointers are still there; the base link, which has no
  // joint, gets an empty name.
  parent_joint_names_.reserve(walk_->joints.size());
  for (const Joint* joint : walk_->joints) {
    parent_joint_names_.push_back(joint ? joint->getName() : std::string());
  }
  // The joint pointers are the robot's: drop them with the rest of the robot.
  walk_->joints.clear();
}

TreeKinematics::~TreeKinematics() = default;
TreeKinematics::TreeKinematics(TreeKinematics&& other) noexcept = default;
TreeKinematics& TreeKinematics::operator=(TreeKinematics&& other) noexcept = default;

// The walk is owned through a pointer, so a copy needs its own. The source must still hold its
// walk, which a moved-from object does not.
TreeKinematics::TreeKinematics(const TreeKinematics& other)
    : walk_(std::make_unique<detail::TreeWalk>(*other.walk_)),
      joint_names_(other.joint_names_),
      joint_types_(other.joint_types_),
      limits_(other.limits_),
      ranges_(other.ranges_),
      parent_joint_names_(other.parent_joint_names_) {}

// Copies into a temporary and then moves it in, so an exception during the copy leaves this object
// unchanged.
TreeKinematics& TreeKinematics::operator=(const TreeKinematics& other) {
  if (this != &other) *this = TreeKinematics(other);
  return *this;
}

// Gives -1 for an unknown name and also for a mimic joint, whose value comes from its source's
// entry.
int TreeKinematics::entryOf(const std::string& name) const {
  for (std::size_t i = 0; i < joint_names_.size(); ++i) {
    if (joint_names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

const std::string& TreeKinematics::getBaseLink() const { return walk_->link_names.front(); }

const std::vector<std::string>& TreeKinematics::getLinkNames() const { return walk_->link_names; }

int TreeKinematics::indexOf(const std::string& link) const {
  const auto& names = walk_->link_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == link) return static_cast<int>(i);
  }
  return -1;
}

// Also serves the other methods as their range check. The walk stores 0 as the base's own parent,
// so the base is singled out here and reported as -1.
int TreeKinematics::parentOf(int link) const {
  const auto index = static_cast<std::size_t>(link);
  if (link < 0 || index >= walk_->parents.size()) {
    throw std::out_of_range("link index " + std::to_string(link) + " out of range");
  }
  return link == 0 ? -1 : static_cast<int>(walk_->parents[index]);
}

// Rigid means that none of the link's entries reads the joint vector. The base gives false, as it
// has no parent joint.
bool TreeKinematics::hasRigidParentJoint(int link) const {
  if (parentOf(link) < 0) return false;
  const auto index = static_cast<std::size_t>(link);
  // entry_begin holds one element more than there are links, so index + 1 is valid for the last
  // link too.
  for (std::size_t e = walk_->entry_begin[index]; e < walk_->entry_begin[index + 1]; ++e) {
    if (walk_->entries[e].value_index >= 0) return false;
  }
  return true;
}

const std::string& TreeKinematics::parentJointName(int link) const {
  parentOf(link);  // range check
  return parent_joint_names_[static_cast<std::size_t>(link)];
}

// A chain joint without an entry here is kept as -1, so positions still match the chain's vector;
// placeChainValues rejects it later.
std::vector<int> TreeKinematics::entriesOfChain(const KinematicChain& chain) const {
  std::vector<int> entries;
  entries.reserve(chain.getNumJoints());
  for (const auto& joint : chain.getJoints()) entries.push_back(entryOf(joint->getName()));
  return entries;
}

// Scatters the chain's values into q and leaves the other entries alone: entries {2, 0} with
// values {0.5, -1} set q[2] to 0.5 and q[0] to -1. A bad entry throws midway, after earlier values
// have been written.
void TreeKinematics::placeChainValues(const std::vector<int>& entries,
                                      const Eigen::VectorXd& chain_q, Eigen::VectorXd& q) {
  if (static_cast<std::size_t>(chain_q.size()) != entries.size()) {
    throw std::invalid_argument("chain joint vector has " + std::to_string(chain_q.size()) +
                                " entries; the chain has " + std::to_string(entries.size()) +
                                " joints");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] < 0 || entries[i] >= q.size()) {
      throw std::invalid_argument("chain joint " + std::to_string(i) +
                                  " has no entry in the whole-robot joint vector");
    }
    q[entries[i]] = chain_q[static_cast<Eigen::Index>(i)];
  }
}

// Gives each link the nearest link, itself included, on its way up to the base whose joint reads a
// moving entry, or 0 if there is none. Links with the same anchor keep their relative pose while
// only those entries change. In a chain 0-1-2-3 where link 1 reads entry 0, link 2 is fixed and
// link 3 reads entry 1, moving {1} gives {0, 0, 0, 3} and moving {0} gives {0, 1, 1, 1}.
std::vector<int> TreeKinematics::anchorsMovedBy(const std::vector<int>& moving) const {
  std::vector<bool> moves(joint_names_.size(), false);
  for (const int entry : moving) {
    if (entry >= 0 && static_cast<std::size_t>(entry) < moves.size()) {
      moves[static_cast<std::size_t>(entry)] = true;
    }
  }
  const std::size_t links = walk_->link_names.size();
  std::vector<int> anchors(links, 0);
  // Parents come before their children.
  for (std::size_t link = 1; link < links; ++link) {
    bool moved = false;
    for (std::size_t e = walk_->entry_begin[link]; e < walk_->entry_begin[link + 1]; ++e) {
      const int value = walk_->entries[e].value_index;
      moved = moved || (value >= 0 && moves[static_cast<std::size_t>(value)]);
    }
    anchors[link] = moved ? static_cast<int>(link) : anchors[walk_->parents[link]];
  }
  return anchors;
}

void TreeKinematics::checkJointVector(const Eigen::VectorXd& q) const {
  if (static_cast<std::size_t>(q.size()) != joint_names_.size()) {
    throw std::invalid_argument("joint vector has " + std::to_string(q.size()) +
                                " entries; the robot has " + std::to_string(joint_names_.size()) +
                                " joints");
  }
  // Written so that NaN fails: a NaN pose is an answer that means nothing.
  if (q.hasNaN()) throw std::invalid_argument("joint vector holds a NaN");
}

// Fills one pose per link, in link order and relative to the base, whose own pose is the identity.
void TreeKinematics::computePoses(const Eigen::VectorXd& q, std::vector<Transform>& poses) const {
  checkJointVector(q);
  detail::composeTreePoses(*walk_, q, poses);
}

// Rows 0 to 2 hold linear velocity and rows 3 to 5 angular velocity. Columns of entries that move
// nothing between the base and the link stay zero, so the base link's Jacobian is all zeros. The
// caller can reuse both output buffers between calls.
void TreeKinematics::computeJacobian(const Eigen::VectorXd& q, int link, JacobianType type,
                                     std::vector<Transform>& poses,
                                     Eigen::MatrixXd& jacobian) const {
  parentOf(link);  // range check
  computePoses(q, poses);
  jacobian.setZero(6, static_cast<Eigen::Index>(joint_names_.size()));
  const Eigen::Vector3d end = poses[static_cast<std::size_t>(link)].translation();
  // Up from the link to the base; within a link's entries, forward from its parent's pose.
  for (auto current = static_cast<std::size_t>(link); current != 0;
       current = walk_->parents[current]) {
    // The poses hold only the result after a link's last entry, so the frames in between are
    // rebuilt from the parent's pose.
    detail::PoseAccumulator pose(poses[walk_->parents[current]]);
    const std::size_t last = walk_->entry_begin[current + 1];
    for (std::size_t e = walk_->entry_begin[current]; e < last; ++e) {
      const detail::JointSnapshot& entry = walk_->entries[e];
      pose.appendOrigin(entry);
      if (entry.value_index < 0) continue;
      auto column = jacobian.col(entry.value_index);
      const Eigen::Vector3d z = pose.axisInFrame(entry);
      // Several joints can share one column, hence the sums below: a source and a mimic with
      // multiplier -0.5 turning about parallel axes add up to 0.5 times the axis. The mimic's
      // offset is constant and drops out of the derivative.
      const double rate = entry.mimics ? entry.multiplier : 1.0;
      switch (entry.type) {
        case JointType::Prismatic:
          column.head<3>() += rate * z;
          break;
        case JointType::Revolute:
        case JointType::Continuous:
          // The lever arm runs from the joint's origin to the link: axis (0, 0, 1) with arm (2, 0,
          // 0) gives linear velocity (0, 2, 0).
          column.head<3>() += rate * z.cross(end - pose.translation);
          column.tail<3>() += rate * z;
          break;
        default:
          // Forward kinematics moves these as the identity: no velocity either.
          break;
      }
      // An entry's own motion matters only to the entries after it in the same link, so the last
      // one skips the sine and cosine.
      if (e + 1 < last) {
        const double value = entry.valueIn(q);
        pose.appendMotion(entry, q, std::cos(value), std::sin(value));
      }
    }
  }
  // Up to here the columns are expressed in the base frame, which is what the analytic type
  // returns.
  if (type == JacobianType::Analytic) return;
  const Eigen::Matrix3d to_link_frame =
      poses[static_cast<std::size_t>(link)].rotation().transpose();
  for (Eigen::Index k = 0; k < jacobian.cols(); ++k) {
    auto column = jacobian.col(k);
    // Both halves are copied first because noalias writes straight into the column that the
    // product would still be reading.
    const Eigen::Vector3d linear = column.head<3>();
    const Eigen::Vector3d angular = column.tail<3>();
    column.head<3>().noalias() = to_link_frame * linear;
    column.tail<3>().noalias() = to_link_frame * angular;
  }
}

// Looks the link up by name and allocates fresh buffers on each call; computeJacobian avoids both
// for repeated use.
Eigen::MatrixXd TreeKinematics::jacobian(const Eigen::VectorXd& q, const std::string& link,
                                         JacobianType type) const {
  const int index = indexOf(link);
  if (index < 0) {
    throw std::invalid_argument("Link '" + link + "' is not below base link '" + getBaseLink() +
                                "'");
  }
  std::vector<Transform> poses;
  Eigen::MatrixXd result;
  computeJacobian(q, index, type, poses, result);
  return result;
}

}  // namespace yarvel
