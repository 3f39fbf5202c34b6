/*
 * Recognises which closed form a six-revolute chain allows and solves it for the joint angles.
 * ScrewChain::of reduces the chain to six axes at zero, forwardStructure tests those axes for
 * parallel and meeting patterns, and solveProduct runs the solver for the structure it is given.
 * Both solvers start from a point that the last axes leave in place, so its target position
 * depends on the earlier joints alone, and then peel off the remaining angles, each choice opening
 * its own branches. The structure passed to solveProduct must hold for the axes, since the meeting
 * points it relies on divide by zero for parallel ones.
 */
#include "ik/analytic/screw_chain.hpp"

#include <cmath>

#include "ik/analytic/subproblems.hpp"

namespace yarvel::analytic {

namespace {

bool isRevolute(const Joint& joint) {
  return joint.getType() == JointType::Revolute || joint.getType() == JointType::Continuous;
}

/// The closest points of two non-parallel lines: their distance and midpoint.
struct LineMeeting {
  double distance = 0.0;
  Eigen::Vector3d midpoint = Eigen::Vector3d::Zero();
};

// Both directions must be unit vectors. The divisor 1 - b * b is the squared sine of the angle
// between the lines, so callers must rule out parallel lines first.
LineMeeting meeting(const Eigen::Vector3d& p1, const Eigen::Vector3d& h1, const Eigen::Vector3d& p2,
                    const Eigen::Vector3d& h2) {
  const Eigen::Vector3d w = p1 - p2;
  const double b = h1.dot(h2);
  const double d = h1.dot(w);
  const double e = h2.dot(w);
  const double den = 1.0 - b * b;
  const double s = (b * e - d) / den;
  const double t = (e - b * d) / den;
  const Eigen::Vector3d a = p1 + s * h1;
  const Eigen::Vector3d c = p2 + t * h2;
  return {(a - c).norm(), 0.5 * (a + c)};
}

double distanceToLine(const Eigen::Vector3d& x, const Eigen::Vector3d& p,
                      const Eigen::Vector3d& h) {
  const Eigen::Vector3d v = x - p;
  return (v - h * h.dot(v)).norm();
}

/// Questions about a chain's axes, with the detection tolerance.
struct AxisTests {
  const ScrewChain& s;
  double tolerance;

  // The cross product's norm is the sine of the angle between the axes, so opposite directions
  // count as parallel too; solveThreeParallel corrects for that with its signs.
  bool parallel(int i, int j) const {
    return s.direction[i].cross(s.direction[j]).norm() < tolerance;
  }
  bool meet(int i, int j) const {
    return !parallel(i, j) &&
           meeting(s.point[i], s.direction[i], s.point[j], s.direction[j]).distance <
               tolerance * s.length_scale;
  }
  bool meetInOnePoint(int i, int j, int k) const {
    // Rejecting parallel j and k matters because a third axis could pass through the point while
    // merely coinciding with axis j.
    if (!meet(i, j) || parallel(j, k)) return false;
    const Eigen::Vector3d x =
        meeting(s.point[i], s.direction[i], s.point[j], s.direction[j]).midpoint;
    return distanceToLine(x, s.point[k], s.direction[k]) < tolerance * s.length_scale;
  }
};

Eigen::Vector3d meetingPoint(const ScrewChain& s, int i, int j) {
  return meeting(s.point[i], s.direction[i], s.point[j], s.direction[j]).midpoint;
}

/// Point `x` turned by `angle` about axis i.
Eigen::Vector3d turnPoint(const ScrewChain& s, int i, double angle, const Eigen::Vector3d& x) {
  return s.point[i] + rotation(s.direction[i], angle) * (x - s.point[i]);
}

/// Wrist angles (4, 5, 6) of three axes meeting in one point, for the rotation
/// R4 R5 R6 = `wrist`.
void solveSphericalWrist(const ScrewChain& s, const Eigen::Matrix3d& wrist, Branch branch,
                         const Branch& seed, std::vector<Branch>& out) {
  const Eigen::Vector3d& h4 = s.direction[3];
  const Eigen::Vector3d& h5 = s.direction[4];
  const Eigen::Vector3d& h6 = s.direction[5];
  // Turning about axis 6 leaves h6 where it is, so R4 R5 must carry h6 onto u. That removes q6 and
  // leaves a problem in two angles.
  const Eigen::Vector3d u = wrist * h6;
  // A vector along h6 would not show the turn about it, so q6 is read from how this perpendicular
  // one moves once R4 R5 is undone.
  const Eigen::Vector3d across6 = h6.unitOrthogonal();
  auto finish = [&](double q4, double q5) {
    branch[3] = q4;
    branch[4] = q5;
    const Eigen::Matrix3d r45 = rotation(h4, q4) * rotation(h5, q5);
    branch[5] = turnAngle(h6, across6, r45.transpose() * wrist * across6);
    out.push_back(branch);
  };
  if (h4.cross(u).norm() < 1e-12) {
    // Axis 6 lands on axis 4: only q4 + q6 matters; keep the seed's q4.
    const double q4 = seed[3];
    finish(q4, turnAngle(h5, h6, rotation(h4, -q4) * u));
    return;
  }
  const AnglePairs pairs = anglesAboutTwoAxes(h4, h5, h6, u);
  for (int i = 0; i < pairs.count; ++i) finish(pairs.first[i], pairs.second[i]);
}

void solveWristFirst(const ScrewChain& s, AnalyticStructure structure,
                     const Eigen::Isometry3d& product, const Branch& seed,
                     std::vector<Branch>& out) {
  const Eigen::Vector3d w = meetingPoint(s, 3, 4);
  // Axes 4 to 6 pass through w and cannot move it, so p is where the first three joints alone must
  // bring the wrist.
  const Eigen::Vector3d p = product * w;
  const auto& h = s.direction;
  const auto& pt = s.point;
  auto orient = [&](double q1, double q2, double q3) {
    const Eigen::Matrix3d r123 = rotation(h[0], q1) * rotation(h[1], q2) * rotation(h[2], q3);
    solveSphericalWrist(s, r123.transpose() * product.linear(), Branch{q1, q2, q3, 0, 0, 0}, seed,
                        out);
  };
  if (structure == AnalyticStructure::SphericalWristParallelShoulder) {
    // Axes 2 and 3 keep the component along their direction: turning the
    // target back about axis 1 must bring that component to the wrist's.
    const Angles first = angleOntoPlane(-h[0], p - pt[0], h[1], h[1].dot(w - pt[0]));
    for (int i = 0; i < first.count; ++i) {
      const double q1 = first.value[i];
      const Eigen::Vector3d back = turnPoint(s, 0, -q1, p);
      // Turning about axis 2 keeps the distance from pt[1], so q3 must already give the wrist the
      // distance that the turned-back target has. Then q2 only has to swing it into place.
      const Angles third = angleAtDistance(h[2], w - pt[2], pt[1] - pt[2], (back - pt[1]).norm());
      for (int j = 0; j < third.count; ++j) {
        const double q3 = third.value[j];
        const Eigen::Vector3d w3 = turnPoint(s, 2, q3, w);
        orient(q1, turnAngle(h[1], w3 - pt[1], back - pt[1]), q3);
      }
    }
    return;
  }
  // Axes 1 and 2 meet at c: axis 3 alone sets the wrist's distance from c.
  const Eigen::Vector3d c = meetingPoint(s, 0, 1);
  const Angles third = angleAtDistance(h[2], w - pt[2], c - pt[2], (p - c).norm());
  for (int j = 0; j < third.count; ++j) {
    const double q3 = third.value[j];
    // Axes 1 and 2 both leave c in place, so once q3 has set the distance they only have to turn
    // one vector from c onto another.
    const AnglePairs pairs = anglesAboutTwoAxes(h[0], h[1], turnPoint(s, 2, q3, w) - c, p - c);
    for (int i = 0; i < pairs.count; ++i) orient(pairs.first[i], pairs.second[i], q3);
  }
}

void solveThreeParallel(const ScrewChain& s, const Eigen::Isometry3d& product,
                        std::vector<Branch>& out) {
  const auto& h = s.direction;
  const auto& pt = s.point;
  const Eigen::Vector3d& n = h[1];  // the common direction of axes 2, 3, 4
  // Axes 3 and 4 may point against n, in which case a positive joint angle turns the chain
  // negatively about n.
  const double sign3 = n.dot(h[2]) > 0 ? 1.0 : -1.0;
  const double sign4 = n.dot(h[3]) > 0 ? 1.0 : -1.0;
  const Eigen::Vector3d w = meetingPoint(s, 4, 5);
  const Eigen::Vector3d p = product * w;
  const Eigen::Vector3d across6 = h[5].unitOrthogonal();
  // Axes 2-4 keep the component along n, and axes 5, 6 keep w in place.
  const Angles first = angleOntoPlane(-h[0], p - pt[0], n, n.dot(w - pt[0]));
  for (int i = 0; i < first.count; ++i) {
    const double q1 = first.value[i];
    const Eigen::Matrix3d rest = rotation(h[0], -q1) * product.linear();  // R234 R5 R6
    // The turn of axes 2-4 about n cannot change a component along n, so the component of axis 6's
    // target direction depends on q5 alone.
    const Angles fifth = angleOntoPlane(h[4], h[5], n, n.dot(rest * h[5]));
    for (int j = 0; j < fifth.count; ++j) {
      const double q5 = fifth.value[j];
      const Eigen::Matrix3d r5 = rotation(h[4], q5);
      const double total = turnAngle(n, r5 * h[5], rest * h[5]);  // the turn of axes 2-4
      // With R5 and the total turn about n taken off, what remains of the orientation is the turn
      // about axis 6.
      const Eigen::Matrix3d r6 = r5.transpose() * rotation(n, -total) * rest;
      const double q6 = turnAngle(h[5], across6, r6 * across6);
      const Eigen::Isometry3d planar =
          s.motion(0, -q1) * product * s.motion(5, -q6) * s.motion(4, -q5);  // E2 E3 E4
      // Axis 4 passes through pt[3], so E4 leaves it in place and this target depends on q2 and q3
      // only.
      const Eigen::Vector3d target = planar * pt[3];
      const Angles third =
          angleAtDistance(h[2], pt[3] - pt[2], pt[1] - pt[2], (target - pt[1]).norm());
      for (int k = 0; k < third.count; ++k) {
        const double q3 = third.value[k];
        const Eigen::Vector3d x = turnPoint(s, 2, q3, pt[3]);
        const double q2 = turnAngle(h[1], x - pt[1], target - pt[1]);
        // The total about n is q2 + sign3 * q3 + sign4 * q4, solved here for q4. With total 0.9,
        // q2 0.5, q3 0.2, sign3 1 and sign4 -1, q4 is -0.2.
        const double q4 = sign4 * (total - q2 - sign3 * q3);
        out.push_back(Branch{q1, q2, q3, q4, q5, q6});
      }
    }
  }
}

}  // namespace

std::optional<ScrewChain> ScrewChain::of(const KinematicChain& chain) {
  if (chain.getNumJoints() != 6) return std::nullopt;
  const auto& joints = chain.getAllJoints();
  const auto& origins = chain.getStaticTransforms();
  ScrewChain s;
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  Eigen::Vector3d last_point = Eigen::Vector3d::Zero();
  double length = 0.0;
  int count = 0;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const Joint& joint = *joints[i];
    // At zero the joints add no motion, so the static transforms alone give the pose. Fixed joints
    // are multiplied in before being skipped, and one after the last revolute joint still moves
    // end_at_zero.
    pose = pose * Eigen::Isometry3d(origins[i].asMatrix());
    if (joint.getType() == JointType::Fixed) continue;
    // The count test comes before the writes below, which would otherwise run past the six-entry
    // arrays.
    if (!isRevolute(joint) || joint.getMimic() || count == 6) return std::nullopt;
    const double axis_norm = joint.getAxis().norm();
    // Written as a negated comparison so that a NaN norm is refused along with a zero one.
    if (!(axis_norm > 0.0)) return std::nullopt;
    s.direction[count] = pose.linear() * joint.getAxis() / axis_norm;
    s.point[count] = pose.translation();
    length += (s.point[count] - last_point).norm();
    last_point = s.point[count];
    ++count;
  }
  if (count != 6) return std::nullopt;
  s.end_at_zero = pose;
  length += (pose.translation() - last_point).norm();
  // Falls back to 1 when all origins coincide, because a zero scale would make the distance tests
  // in AxisTests impossible to pass.
  s.length_scale = length > 0.0 ? length : 1.0;
  return s;
}

// Angles for the result run from the last joint to the first: entry 0 belongs to this chain's
// joint 5. The end pose and length scale are copied unchanged.
ScrewChain ScrewChain::reversed() const {
  ScrewChain r = *this;
  for (int k = 0; k < 6; ++k) {
    r.direction[k] = -direction[5 - k];
    r.point[k] = point[5 - k];
  }
  return r;
}

Eigen::Isometry3d ScrewChain::motion(int i, double angle) const {
  Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
  m.linear() = rotation(direction[i], angle);
  // This translation keeps point[i] fixed. For a quarter turn about z through (1, 0, 0) it is (1,
  // -1, 0), which is where the base origin lands.
  m.translation() = point[i] - m.linear() * point[i];
  return m;
}

AnalyticStructure forwardStructure(const ScrewChain& screws, double tolerance) {
  const AxisTests axes{screws, tolerance};
  const bool wrist = axes.meetInOnePoint(3, 4, 5) && !axes.parallel(4, 5);
  // Tested before the intersecting shoulder, so an arm whose axes 1 and 2 meet while 2 and 3 are
  // parallel is solved as a parallel shoulder.
  if (wrist && axes.parallel(1, 2) && !axes.parallel(0, 1)) {
    return AnalyticStructure::SphericalWristParallelShoulder;
  }
  if (wrist && axes.meet(0, 1)) return AnalyticStructure::SphericalWristIntersectingShoulder;
  // Axis 2 must not be parallel to axis 1 or 5: turning about either would then leave the
  // component along n unchanged, and q1 or q5 could not be found from it.
  if (axes.parallel(1, 2) && axes.parallel(1, 3) && axes.meet(4, 5) && !axes.parallel(0, 1) &&
      !axes.parallel(1, 4)) {
    return AnalyticStructure::ThreeParallelWristPair;
  }
  return AnalyticStructure::None;
}

void solveProduct(const ScrewChain& screws, AnalyticStructure structure,
                  const Eigen::Isometry3d& product, const Branch& seed, std::vector<Branch>& out) {
  switch (structure) {
    case AnalyticStructure::SphericalWristParallelShoulder:
    case AnalyticStructure::SphericalWristIntersectingShoulder:
      solveWristFirst(screws, structure, product, seed, out);
      break;
    case AnalyticStructure::ThreeParallelWristPair:
      solveThreeParallel(screws, product, out);
      break;
    default:
      break;
  }
}

}  // namespace yarvel::analytic
