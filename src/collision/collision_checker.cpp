/*
 * Tells whether, and how closely, a robot's links approach each other and named obstacles at a
 * joint vector. Construction copies the robot, turns its collision elements into bodies of convex
 * pieces and lists the link pairs to check; adding or removing an obstacle rebuilds the
 * link-obstacle pairs. Each query first stores world poses through update(), then tests pairs
 * against them, with bounding spheres sparing many solver runs. Queries therefore write to shared
 * scratch and solver state, so one checker must not run two at once. forChain() gives a chain its
 * own copy of that state, without the pairs it cannot move.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "checker_impl.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/logger.hpp"

namespace yarvel {

using collision_detail::Body;
using collision_detail::BodyPair;
using collision_detail::Piece;
using collision_detail::PiecePair;

namespace {

coal::Transform3s toCoal(const Eigen::Isometry3d& pose) {
  return coal::Transform3s(pose.linear(), pose.translation());
}

Eigen::Isometry3d isometryOf(const Transform& pose) {
  Eigen::Isometry3d isometry = Eigen::Isometry3d::Identity();
  isometry.linear() = pose.rotation();
  isometry.translation() = pose.translation();
  return isometry;
}

// The key is the same for either order of the names: ("b", "a") and ("a", "b") both give "a\nb".
// The separator keeps ("ab", "c") apart from ("a", "bc").
std::string pairKey(const std::string& a, const std::string& b) {
  return a < b ? a + '\n' + b : b + '\n' + a;
}

// Links joined by fixed joints move as one body: each link's group is the
// topmost link reached through fixed parent joints.
std::vector<int> rigidGroups(const TreeKinematics& tree) {
  std::vector<int> group(tree.getLinkNames().size());
  // A link takes over its parent's finished entry, so parents must have lower indices than their
  // children. With link 1 fixed to 0 and link 2 fixed to 1, group[1] is 0 and group[2] copies it,
  // giving 0.
  for (std::size_t i = 0; i < group.size(); ++i) {
    const int link = static_cast<int>(i);
    group[i] = tree.hasRigidParentJoint(link) ? group[static_cast<std::size_t>(tree.parentOf(link))]
                                              : link;
  }
  return group;
}

// Adjacent means in the same rigid group, or in two groups joined by one moving joint. If 0-1
// moves, 1-2 is fixed and 2-3 moves, the groups are 0, 1, 1, 3: links 0 and 2 are adjacent, as are
// 1 and 3, but 0 and 3 are not.
bool adjacentLinks(const TreeKinematics& tree, const std::vector<int>& group, int a, int b) {
  const int ga = group[static_cast<std::size_t>(a)];
  const int gb = group[static_cast<std::size_t>(b)];
  if (ga == gb) return true;
  // Each group hangs from its parent group by the moving joint above its top link.
  const auto parentGroup = [&](int top) {
    const int parent = tree.parentOf(top);
    // The root's group has no parent; -1 is no link index, so it matches no group.
    return parent < 0 ? -1 : group[static_cast<std::size_t>(parent)];
  };
  return parentGroup(ga) == gb || parentGroup(gb) == ga;
}

// Zero clamped into each joint's limits.
Eigen::VectorXd restByDefault(const TreeKinematics& tree) {
  Eigen::VectorXd rest = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(tree.getNumJoints()));
  for (std::size_t i = 0; i < tree.getNumJoints(); ++i) {
    const auto& limits = tree.getJointLimits()[i];
    // Limits of [0.5, 2] give 0.5 and [-3, -1] give -1; a joint without limits keeps 0.
    if (limits)
      rest[static_cast<Eigen::Index>(i)] = std::min(std::max(0.0, limits->lower), limits->upper);
  }
  return rest;
}

// Only the points move: a rigid transform leaves the distance as it was.
void transformProximity(Proximity& proximity, const Eigen::Isometry3d& to_frame) {
  proximity.point_a = to_frame * proximity.point_a;
  proximity.point_b = to_frame * proximity.point_b;
}

void sortNearestFirst(std::vector<Proximity>& proximities) {
  // Stable, so pairs at equal distance keep the order they were found in, self pairs before
  // obstacle pairs.
  std::stable_sort(proximities.begin(), proximities.end(),
                   [](const Proximity& x, const Proximity& y) { return x.distance < y.distance; });
}

}  // namespace

// Makes new Link and Joint objects rather than sharing the caller's, so adding to or replacing
// parts of the caller's robot later does not reach the copy.
std::shared_ptr<const Robot> copyRobot(const Robot& robot) {
  auto copy = std::make_shared<Robot>(robot.getName());
  copy->setRootLink(robot.getRootLink());
  for (const auto& link : robot.getLinks()) copy->addLink(std::make_shared<Link>(*link));
  for (const auto& joint : robot.getJoints()) copy->addJoint(std::make_shared<Joint>(*joint));
  return copy;
}

CollisionChecker::Impl::Impl(const std::shared_ptr<const Robot>& robot_in,
                             const std::vector<DisabledCollision>& disabled,
                             const ResourceOptions& resources_in)
    : resources(resources_in) {
  if (robot_in == nullptr) throw std::invalid_argument("CollisionChecker: robot is null");
  // Everything below, forChain() included, reads the private copy only.
  robot = copyRobot(*robot_in);
  tree = std::make_shared<TreeKinematics>(*robot);
  rest = restByDefault(*tree);
  const auto& names = tree->getLinkNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto link = robot->getLink(names[i]);
    // Links without geometry get no body, so a body's index differs from its link's index in
    // general; body.link keeps the way back to the link poses.
    if (link == nullptr || link->getCollisions().empty()) continue;
    Body body;
    body.name = names[i];
    body.link = static_cast<int>(i);
    for (const Collision& element : link->getCollisions()) {
      body.pieces.push_back(collision_detail::makePiece(element.geometry, element.origin,
                                                        "link '" + names[i] + "'", resources));
    }
    bodies.push_back(std::move(body));
  }
  if (bodies.empty()) {
    throw std::invalid_argument("robot '" + robot->getName() +
                                "' has no collision geometry (no link has a <collision> element)");
  }
  // Must be taken before any obstacle is appended: from here on it marks where links end and
  // obstacles begin in `bodies`.
  link_bodies = bodies.size();

  std::unordered_set<std::string> skipped;
  for (const DisabledCollision& pair : disabled) {
    for (const std::string* link : {&pair.link1, &pair.link2}) {
      // Both names must be links of the robot, but they need not have geometry; a pair naming a
      // link without any simply has no effect.
      if (robot->getLink(*link) == nullptr) {
        const std::string where = pair.source.empty() ? "" : " (" + pair.source + ")";
        throw std::invalid_argument("disabled collision pair" + where + " names unknown link '" +
                                    *link + "'");
      }
    }
    skipped.insert(pairKey(pair.link1, pair.link2));
  }
  const std::vector<int> group = rigidGroups(*tree);
  for (std::size_t a = 0; a < link_bodies; ++a) {
    // Starting at a + 1 visits each unordered pair once and never pairs a body with itself: three
    // bodies give (0,1), (0,2) and (1,2).
    for (std::size_t b = a + 1; b < link_bodies; ++b) {
      // Adjacency is tested before the disabled list, so a pair that is both is still reported as
      // adjacent.
      if (adjacentLinks(*tree, group, bodies[a].link, bodies[b].link)) {
        adjacent.push_back({bodies[a].name, bodies[b].name, "Adjacent"});
      } else if (skipped.count(pairKey(bodies[a].name, bodies[b].name)) == 0) {
        self_pairs.push_back(makePair(static_cast<int>(a), static_cast<int>(b)));
      }
    }
  }
}

// Builds a solver for each combination of pieces, so bodies of 2 and 3 pieces give 6. Bodies and
// pieces are held by index, which stays valid when Impl is copied. The solvers get raw geometry
// pointers, so the pieces' shared pointers must outlive them.
BodyPair CollisionChecker::Impl::makePair(int a, int b) const {
  BodyPair pair;
  pair.a = a;
  pair.b = b;
  const auto& pieces_a = bodies[static_cast<std::size_t>(a)].pieces;
  const auto& pieces_b = bodies[static_cast<std::size_t>(b)].pieces;
  for (std::size_t i = 0; i < pieces_a.size(); ++i) {
    for (std::size_t j = 0; j < pieces_b.size(); ++j) {
      const coal::CollisionGeometry* ga = pieces_a[i].geometry.get();
      const coal::CollisionGeometry* gb = pieces_b[j].geometry.get();
      pair.pieces.push_back({static_cast<int>(i), static_cast<int>(j),
                             coal::ComputeCollision(ga, gb), coal::ComputeDistance(ga, gb)});
    }
  }
  return pair;
}

// Rebuilds everything, because removing an obstacle shifts the body indices after it. The link is
// always `a` and the obstacle `b`, which pairDistance() relies on to set b_is_obstacle. The new
// solvers start without a warm start.
void CollisionChecker::Impl::rebuildObstaclePairs() {
  obstacle_pairs.clear();
  for (std::size_t o = link_bodies; o < bodies.size(); ++o) {
    for (std::size_t a = 0; a < link_bodies; ++a) {
      obstacle_pairs.push_back(makePair(static_cast<int>(a), static_cast<int>(o)));
    }
  }
}

void CollisionChecker::Impl::update(const Eigen::VectorXd& q) {
  // GJK on a NaN pose gives an answer that means nothing, silently.
  if (!q.allFinite()) throw std::invalid_argument("joint vector holds a non-finite value");
  tree->computePoses(q, link_poses);
  // Only link bodies depend on q. Obstacles keep the world pose that moveObstacle() gave them.
  for (std::size_t i = 0; i < link_bodies; ++i) {
    Body& body = bodies[i];
    const Eigen::Isometry3d pose = isometryOf(link_poses[static_cast<std::size_t>(body.link)]);
    const coal::Transform3s link_pose = toCoal(pose);
    for (Piece& piece : body.pieces) {
      piece.world = link_pose * piece.origin;
      // The sphere's centre is stored in the body frame, so it takes the link pose alone, without
      // piece.origin.
      piece.world_centre = pose * piece.centre;
    }
  }
}

namespace {

/// Lower bound of two pieces' distance (negative: of minus their penetration
/// depth, which is at most the spheres' overlap) from their bounding spheres.
double sphereBound(const Piece& a, const Piece& b) {
  return (a.world_centre - b.world_centre).norm() - a.radius - b.radius;
}

}  // namespace

// The smallest sphere bound over all piece pairs, so no piece pair can be nearer than this. It
// needs no solver run, but it does need the poses of the last update().
double CollisionChecker::Impl::lowerBound(const BodyPair& pair) const {
  const auto& pieces_a = bodies[static_cast<std::size_t>(pair.a)].pieces;
  const auto& pieces_b = bodies[static_cast<std::size_t>(pair.b)].pieces;
  double bound = std::numeric_limits<double>::infinity();
  for (const PiecePair& pieces : pair.pieces) {
    bound = std::min(bound, sphereBound(pieces_a[static_cast<std::size_t>(pieces.piece_a)],
                                        pieces_b[static_cast<std::size_t>(pieces.piece_b)]));
  }
  return bound;
}

bool CollisionChecker::Impl::pairColliding(BodyPair& pair, double margin) {
  const auto& pieces_a = bodies[static_cast<std::size_t>(pair.a)].pieces;
  const auto& pieces_b = bodies[static_cast<std::size_t>(pair.b)].pieces;
  // One contact is enough for a yes or no, so coal is asked for no more.
  coal::CollisionRequest request(coal::CONTACT, 1);
  request.security_margin = margin;
  for (PiecePair& pieces : pair.pieces) {
    const Piece& a = pieces_a[static_cast<std::size_t>(pieces.piece_a)];
    const Piece& b = pieces_b[static_cast<std::size_t>(pieces.piece_b)];
    // The bound never exceeds the true distance, so skipping loses no contact. Centres 1.0 apart
    // with radii 0.3 and 0.2 give 0.5, which is skipped at a margin of 0.1.
    if (sphereBound(a, b) > margin) continue;
    coal::CollisionResult result;
    pieces.collide(a.world, b.world, request, result);
    if (result.isCollision()) return true;
  }
  return false;
}

// Runs the distance solver on piece pairs and keeps the nearest result. The points come out in the
// root frame, because the pieces are passed with their world poses.
Proximity CollisionChecker::Impl::pairDistance(BodyPair& pair) {
  const Body& body_a = bodies[static_cast<std::size_t>(pair.a)];
  const Body& body_b = bodies[static_cast<std::size_t>(pair.b)];
  Proximity nearest;
  nearest.link_a = body_a.name;
  nearest.link_b = body_b.name;
  nearest.b_is_obstacle = body_b.link < 0;
  nearest.distance = std::numeric_limits<double>::infinity();
  // Asks for the nearest points and for signed distances, so overlapping pieces report a negative
  // distance.
  coal::DistanceRequest request(true, true);
  // GJK stops at a relative duality gap: coal's default (1e-6) leaves a
  // micrometre or two on pairs half a metre apart, more than callers that
  // compare distances expect; the tighter gap costs about a tenth more time.
  request.gjk_tolerance = 1e-9;
  // Piece pairs in the order of their bounds: once a bound is past the nearest
  // distance found, no later piece pair can be nearer, so a link of several
  // pieces mostly costs one or two GJK runs, not one per piece pair.
  std::vector<std::pair<double, std::size_t>>& order = pair.order;
  // Clearing keeps the capacity, so repeated queries on this pair need not allocate again.
  order.clear();
  for (std::size_t k = 0; k < pair.pieces.size(); ++k) {
    const PiecePair& pieces = pair.pieces[k];
    order.emplace_back(sphereBound(body_a.pieces[static_cast<std::size_t>(pieces.piece_a)],
                                   body_b.pieces[static_cast<std::size_t>(pieces.piece_b)]),
                       k);
  }
  if (order.size() > 1) {
    std::sort(order.begin(), order.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  for (const auto& [bound, k] : order) {
    // With bounds 0.1, 0.4 and 0.9, a first run that finds 0.35 ends the loop, since 0.4 is
    // already past it. The first pair is always run, as the distance starts at infinity.
    if (bound >= nearest.distance) break;
    PiecePair& pieces = pair.pieces[k];
    const Piece& a = body_a.pieces[static_cast<std::size_t>(pieces.piece_a)];
    const Piece& b = body_b.pieces[static_cast<std::size_t>(pieces.piece_b)];
    coal::DistanceResult result;
    pieces.distance(a.world, b.world, request, result);
    if (result.min_distance < nearest.distance) {
      nearest.distance = result.min_distance;
      nearest.point_a = result.nearest_points[0];
      nearest.point_b = result.nearest_points[1];
    }
  }
  return nearest;
}

// Stops at the first pair found in contact, with self pairs tested before obstacle pairs.
bool CollisionChecker::Impl::anyColliding(double margin) {
  // A NaN margin fails every comparison, so every pair would pass as clear.
  if (!std::isfinite(margin)) {
    throw std::invalid_argument("collision margin must be finite, not " + std::to_string(margin));
  }
  for (auto* pairs : {&self_pairs, &obstacle_pairs}) {
    for (BodyPair& pair : *pairs) {
      if (pairColliding(pair, margin)) return true;
    }
  }
  return false;
}

std::vector<Proximity> CollisionChecker::Impl::closerThan(double within) {
  if (std::isnan(within)) throw std::invalid_argument("proximity distance 'within' is NaN");
  std::vector<Proximity> found;
  for (auto* pairs : {&self_pairs, &obstacle_pairs}) {
    for (BodyPair& pair : *pairs) {
      // The limit is strict here and below: a pair at exactly `within` is left out. An infinite
      // `within` is allowed and keeps every pair with a finite distance.
      if (lowerBound(pair) >= within) continue;
      Proximity proximity = pairDistance(pair);
      if (proximity.distance < within) found.push_back(std::move(proximity));
    }
  }
  sortNearestFirst(found);
  return found;
}

std::optional<Proximity> CollisionChecker::Impl::nearest() {
  // Pairs in the order of their lower bounds: once a bound is past the nearest
  // distance found, no later pair can be nearer.
  std::vector<std::pair<double, BodyPair*>> order;
  for (auto* pairs : {&self_pairs, &obstacle_pairs}) {
    // The pointers stay valid because neither pair list changes size during the search.
    for (BodyPair& pair : *pairs) order.emplace_back(lowerBound(pair), &pair);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::optional<Proximity> best;
  for (const auto& [bound, pair] : order) {
    // `best` is empty only before the first pair, so the result is empty exactly when there is no
    // pair to check.
    if (best && bound >= best->distance) break;
    Proximity proximity = pairDistance(*pair);
    if (!best || proximity.distance < best->distance) best = std::move(proximity);
  }
  return best;
}

// ---------------------------------------------------------------------------

CollisionChecker::CollisionChecker(const std::shared_ptr<const Robot>& robot,
                                   const std::vector<DisabledCollision>& disabled,
                                   const ResourceOptions& resources)
    : impl_(std::make_unique<Impl>(robot, disabled, resources)) {}

// The copy has its own bodies, pairs, obstacles and scratch, so the two can be queried and changed
// independently. The robot, the tree, the piece geometry and the record of warnings stay shared.
CollisionChecker::CollisionChecker(const CollisionChecker& other)
    : impl_(std::make_unique<Impl>(*other.impl_)) {}

CollisionChecker& CollisionChecker::operator=(const CollisionChecker& other) {
  // The new Impl is complete before the old one is released, so a copy that throws leaves this
  // checker as it was.
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}

// Defaulted here because destroying the unique_ptr needs the complete Impl. A moved-from checker
// holds no Impl and may only be assigned to or destroyed.
CollisionChecker::CollisionChecker(CollisionChecker&&) noexcept = default;
CollisionChecker& CollisionChecker::operator=(CollisionChecker&&) noexcept = default;
CollisionChecker::~CollisionChecker() = default;

const Eigen::VectorXd& CollisionChecker::getRestConfiguration() const { return impl_->rest; }

// Affects later forChain() calls only: existing chain queries keep their own vector, and
// whole-robot queries do not read it.
void CollisionChecker::setRestConfiguration(const Eigen::VectorXd& q_rest) {
  const std::size_t size = impl_->tree->getNumJoints();
  if (static_cast<std::size_t>(q_rest.size()) != size) {
    throw std::invalid_argument("rest configuration has " + std::to_string(q_rest.size()) +
                                " entries; the robot has " + std::to_string(size) + " joints");
  }
  if (!q_rest.allFinite()) {
    throw std::invalid_argument("rest configuration holds a non-finite value");
  }
  impl_->rest = q_rest;
}

const std::vector<std::string>& CollisionChecker::getJointNames() const {
  return impl_->tree->getJointNames();
}

// Lists link pairs only. Obstacles are checked against every link with geometry and do not appear
// here.
std::vector<std::pair<std::string, std::string>> CollisionChecker::getCheckedPairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const BodyPair& pair : impl_->self_pairs) {
    pairs.emplace_back(impl_->bodies[static_cast<std::size_t>(pair.a)].name,
                       impl_->bodies[static_cast<std::size_t>(pair.b)].name);
  }
  return pairs;
}

std::vector<DisabledCollision> CollisionChecker::getAdjacentPairs() const {
  return impl_->adjacent;
}

std::vector<std::string> CollisionChecker::getCollisionLinks() const {
  std::vector<std::string> links;
  for (std::size_t i = 0; i < impl_->link_bodies; ++i) links.push_back(impl_->bodies[i].name);
  return links;
}

bool CollisionChecker::isColliding(const Eigen::VectorXd& q, double margin) {
  impl_->update(q);
  return impl_->anyColliding(margin);
}

std::optional<Proximity> CollisionChecker::minimumDistance(const Eigen::VectorXd& q) {
  impl_->update(q);
  return impl_->nearest();
}

// An infinite limit filters nothing, so each checked pair gets an entry, nearest first.
std::vector<Proximity> CollisionChecker::distances(const Eigen::VectorXd& q) {
  return proximities(q, std::numeric_limits<double>::infinity());
}

std::vector<Proximity> CollisionChecker::proximities(const Eigen::VectorXd& q, double within) {
  impl_->update(q);
  return impl_->closerThan(within);
}

// The checks and makePiece() all run before anything is stored, so a rejected obstacle leaves the
// checker unchanged.
void CollisionChecker::addObstacle(const Obstacle& obstacle) {
  if (obstacle.name.empty()) throw std::invalid_argument("an obstacle needs a name");
  if (!obstacle.pose.rotation().allFinite() || !obstacle.pose.translation().allFinite()) {
    throw std::invalid_argument("obstacle '" + obstacle.name + "': pose holds a non-finite value");
  }
  for (const Obstacle& existing : impl_->obstacles) {
    if (existing.name == obstacle.name) {
      throw std::invalid_argument("there is already an obstacle named '" + obstacle.name + "'");
    }
  }
  Body body;
  body.name = obstacle.name;
  // The piece's origin is the identity because the obstacle's pose goes straight into the piece's
  // world pose.
  body.pieces.push_back(collision_detail::makePiece(
      obstacle.geometry, Transform(), "obstacle '" + obstacle.name + "'", impl_->resources));
  // Both lists grow together, which keeps obstacles[i] matched with bodies[link_bodies + i];
  // moving and removing depend on that.
  impl_->bodies.push_back(std::move(body));
  impl_->obstacles.push_back(obstacle);
  // Sets the world pose, which update() never does for obstacles. It finds the obstacle by name,
  // so it must follow both insertions.
  moveObstacle(obstacle.name, obstacle.pose);
  impl_->rebuildObstaclePairs();
}

namespace {

// Throws on an unknown name, so callers can use the index without checking it.
std::size_t obstacleIndex(const std::vector<Obstacle>& obstacles, const std::string& name) {
  for (std::size_t i = 0; i < obstacles.size(); ++i) {
    if (obstacles[i].name == name) return i;
  }
  throw std::invalid_argument("there is no obstacle named '" + name + "'");
}

}  // namespace

// The pairs need no rebuild, since they hold indices and geometry but no poses; the next query
// picks up the new one.
void CollisionChecker::moveObstacle(const std::string& name, const Transform& pose) {
  const std::size_t index = obstacleIndex(impl_->obstacles, name);
  if (!pose.rotation().allFinite() || !pose.translation().allFinite()) {
    throw std::invalid_argument("obstacle '" + name + "': pose holds a non-finite value");
  }
  impl_->obstacles[index].pose = pose;
  const Eigen::Isometry3d isometry = isometryOf(pose);
  // An obstacle has exactly one piece, made in addObstacle().
  Piece& piece = impl_->bodies[impl_->link_bodies + index].pieces.front();
  piece.world = toCoal(isometry);
  piece.world_centre = isometry * piece.centre;
}

void CollisionChecker::removeObstacle(const std::string& name) {
  const std::size_t index = obstacleIndex(impl_->obstacles, name);
  // Erases the same entry from both lists: with 5 link bodies, obstacle 1 is body 6. The pairs
  // must be rebuilt afterwards because they still hold the old indices.
  impl_->obstacles.erase(impl_->obstacles.begin() + static_cast<std::ptrdiff_t>(index));
  impl_->bodies.erase(impl_->bodies.begin() +
                      static_cast<std::ptrdiff_t>(impl_->link_bodies + index));
  impl_->rebuildObstaclePairs();
}

std::vector<Obstacle> CollisionChecker::getObstacles() const { return impl_->obstacles; }

// ---------------------------------------------------------------------------

namespace {

/// A chain's view of a checker: chain joint vectors are spread into a
/// whole-robot one, and points are moved into the chain's base frame.
class ChainQuery : public CollisionQuery {
 public:
  // Copies the checker's whole state, so obstacles added, moved or removed in the original later
  // do not reach this query.
  ChainQuery(const CollisionChecker::Impl& checker, std::vector<int> slots, int base_link,
             Eigen::VectorXd q_rest)
      : checker_(checker),
        slots_(std::move(slots)),
        base_link_(base_link),
        q_full_(std::move(q_rest)) {
    leaveOutPairsTheChainCannotMove();
  }

  bool isColliding(const Eigen::VectorXd& q, double margin) override {
    update(q);
    return checker_.anyColliding(margin);
  }

  std::vector<Proximity> proximities(const Eigen::VectorXd& q, double within) override {
    update(q);
    std::vector<Proximity> found = checker_.closerThan(within);
    // Link 0 is taken as the root, whose frame the points are already in. For another base, the
    // pose of this update() is used, so the points follow a base that moves with q.
    if (base_link_ != 0) {
      const Eigen::Isometry3d to_base =
          isometryOf(checker_.link_poses[static_cast<std::size_t>(base_link_)]).inverse();
      for (Proximity& proximity : found) transformProximity(proximity, to_base);
    }
    return found;
  }

  // Copies the pairs already filtered, so the rest pose is not tested again, and gives the clone
  // its own scratch and solvers.
  std::unique_ptr<CollisionQuery> clone() const override {
    return std::make_unique<ChainQuery>(*this);
  }

 private:
  // q_full_ lasts between calls: the chain's entries are overwritten each time, and the others
  // keep their rest values.
  void update(const Eigen::VectorXd& q) {
    TreeKinematics::placeChainValues(slots_, q, q_full_);
    checker_.update(q_full_);
  }

  // Drops the pairs whose two links (or link and obstacle) share an anchor for
  // the chain's entries; names those in contact at rest in a warning.
  void leaveOutPairsTheChainCannotMove() {
    // Links with the same anchor keep their relative pose whatever the chain does, so testing them
    // would give the same answer at each q.
    const std::vector<int> anchors = checker_.tree->anchorsMovedBy(slots_);
    const auto anchorOf = [&](int body) {
      const int link = checker_.bodies[static_cast<std::size_t>(body)].link;
      return link < 0 ? 0 : anchors[static_cast<std::size_t>(link)];  // obstacles: the root's
    };
    // Places the links at rest before the contact tests below. A non-finite rest vector throws
    // here, so the query is never built.
    checker_.update(q_full_);
    for (auto* pairs : {&checker_.self_pairs, &checker_.obstacle_pairs}) {
      std::vector<BodyPair> kept;
      for (BodyPair& pair : *pairs) {
        // A pair that is kept is not tested here; only those left out are, to decide on the
        // warning.
        if (anchorOf(pair.a) != anchorOf(pair.b)) {
          kept.push_back(std::move(pair));
        } else if (checker_.pairColliding(pair, 0.0)) {
          warnOnce(pair);
        }
      }
      *pairs = std::move(kept);
    }
  }

  void warnOnce(const BodyPair& pair) {
    const std::string& a = checker_.bodies[static_cast<std::size_t>(pair.a)].name;
    const std::string& b = checker_.bodies[static_cast<std::size_t>(pair.b)].name;
    {
      const std::lock_guard<std::mutex> lock(checker_.warned->mutex);
      // insert() reports whether the name was new, so the test and the entry are one step under
      // the lock. The lock is released before logging.
      if (!checker_.warned->names.insert(pairKey(a, b)).second) return;
    }
    getLogger()->warn(
        "'{}' and '{}' are in contact at the rest configuration and no joint of the chain "
        "moves one relative to the other: the pair is left out of the chain's collision checks",
        a, b);
  }

  CollisionChecker::Impl checker_;
  std::vector<int> slots_;  ///< entry of the whole-robot vector of each chain slot
  int base_link_;
  Eigen::VectorXd q_full_;
};

}  // namespace

// An empty q_rest means the checker's stored rest configuration; otherwise it needs one entry for
// each joint of the whole robot, not just of the chain.
std::unique_ptr<CollisionQuery> CollisionChecker::forChain(const std::string& base_link,
                                                           const std::string& end_link,
                                                           const Eigen::VectorXd& q_rest) const {
  const auto& joints = impl_->tree->getJointNames();
  Eigen::VectorXd full = impl_->rest;
  if (q_rest.size() != 0) {
    if (static_cast<std::size_t>(q_rest.size()) != joints.size()) {
      throw std::invalid_argument("q_rest has " + std::to_string(q_rest.size()) +
                                  " entries; the robot has " + std::to_string(joints.size()) +
                                  " joints");
    }
    full = q_rest;
  }
  // Needed only to find the slots and the base link; the query does not keep it.
  const KinematicChain chain(impl_->robot, end_link, base_link);
  std::vector<int> slots = impl_->tree->entriesOfChain(chain);
  // A base link that the tree does not know gives a negative index, which becomes 0, the root.
  const int base = std::max(0, impl_->tree->indexOf(chain.getBaseLink()));
  return std::make_unique<ChainQuery>(*impl_, std::move(slots), base, std::move(full));
}

}  // namespace yarvel
