/*
 * Pins the conventions of rigid transforms through exact and near-exact comparisons. Poses are
 * built from a position with a quaternion or with roll, pitch and yaw, then read back as matrices,
 * angles or coefficients, with plain Eigen axis rotations as the independent reference. Inversion
 * and composition are also given matrices that are not proper rigid transforms, so that the
 * formula behind the result shows. The tests share no state and can run in any order.
 */
#include "yarvel/transform.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace yarvel {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

Matrix3d rotZ(double a) { return Eigen::AngleAxisd(a, Vector3d::UnitZ()).toRotationMatrix(); }
Matrix3d rotY(double a) { return Eigen::AngleAxisd(a, Vector3d::UnitY()).toRotationMatrix(); }
Matrix3d rotX(double a) { return Eigen::AngleAxisd(a, Vector3d::UnitX()).toRotationMatrix(); }

TEST(Transform, DefaultIsIdentity) { EXPECT_TRUE(Transform().asMatrix().isIdentity(0.0)); }

TEST(Transform, QuaternionIsNormalisedAndZeroQuaternionGivesIdentity) {
  const Vector3d p(1, 2, 3);
  // Eigen's constructor takes w first, so this is w = 2, z = 2. Normalised, both become 0.7071,
  // the cosine and sine of 45 degrees, which is a turn of 90 degrees about Z.
  const Transform t = Transform::fromPositionQuaternion(p, Eigen::Quaterniond(2, 0, 0, 2));
  EXPECT_TRUE(t.rotation().isApprox(rotZ(M_PI / 2), 1e-15));
  // A zero quaternion has no length to divide by; the rotation falls back to identity while the
  // position is still kept.
  const Transform zero = Transform::fromPositionQuaternion(p, Eigen::Quaterniond(0, 0, 0, 0));
  EXPECT_TRUE(zero.rotation().isIdentity(0.0));
  EXPECT_EQ(zero.translation(), p);
}

TEST(Transform, RollPitchYawRoundTrip) {
  const Transform t = Transform::fromPositionRPY(Vector3d(1.5, -2, 3.25), Vector3d(0.3, -0.7, 1.1));
  EXPECT_NEAR(t.rotation()(0, 0), 0.346929, 1e-6);
  EXPECT_NEAR(t.rotation()(0, 1), -0.937758, 1e-6);
  EXPECT_NEAR(t.rotation()(0, 2), -0.015794, 1e-6);
  // The rightmost factor acts first: roll about X, then pitch about Y, then yaw about Z, all fixed
  // axes. Entry (0, 0) is cos(1.1) * cos(-0.7) = 0.3469.
  EXPECT_LT((t.rotation() - rotZ(1.1) * rotY(-0.7) * rotX(0.3)).cwiseAbs().maxCoeff(), 1e-15);

  const auto [position, rpy] = t.asPositionRPY();
  EXPECT_EQ(position, Vector3d(1.5, -2, 3.25));
  EXPECT_TRUE(rpy.isApprox(Vector3d(0.3, -0.7, 1.1), 1e-14));

  const auto q = t.asPositionQuaternion().second;
  EXPECT_NEAR(q.x(), 0.296892, 1e-6);
  EXPECT_NEAR(q.y(), -0.215672, 1e-6);
  EXPECT_NEAR(q.z(), 0.529170, 1e-6);
  EXPECT_NEAR(q.w(), 0.765062, 1e-6);
}

struct QuaternionCase {
  const char* name;
  Vector3d rpy;
  Eigen::Vector4d xyzw;
};

class QuaternionReadBack : public ::testing::TestWithParam<QuaternionCase> {};

TEST_P(QuaternionReadBack, MatchesExpectedCoefficients) {
  const auto& c = GetParam();
  const auto q = Transform::fromPositionRPY(Vector3d::Zero(), c.rpy).asPositionQuaternion().second;
  // Coefficients are stored x, y, z, w. Since q and -q are the same rotation, comparing
  // coefficients rather than matrices also pins the sign.
  EXPECT_TRUE(q.coeffs().isApprox(c.xyzw, 1e-4)) << q.coeffs().transpose();
  EXPECT_NEAR(q.coeffs().norm(), 1.0, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, QuaternionReadBack,
    ::testing::Values(QuaternionCase{"PiAboutX", Vector3d(M_PI, 0, 0), {1, 0, 0, 0}},
                      QuaternionCase{"PiAboutZ", Vector3d(0, 0, M_PI), {0, 0, 1, 0}},
                      // trace <= 0 branch: w comes out negative and is not sign-flipped
                      QuaternionCase{"NegativeW",
                                     Vector3d(2.5, 0.3, -2.0),
                                     {-0.546632, 0.764117, 0.338978, -0.049124}}),
    [](const auto& info) { return info.param.name; });

TEST(Transform, InverseComposesToIdentity) {
  const Transform t = Transform::fromPositionRPY(Vector3d(0.4, -1, 2), Vector3d(1, 0.2, -2.5));
  EXPECT_TRUE((t * t.inverse()).asMatrix().isIdentity(1e-14));
  EXPECT_TRUE((t.inverse() * t).asMatrix().isIdentity(1e-14));
}

TEST(Transform, InverseTransposesEvenANonOrthonormalBlock) {
  Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
  iso.linear() = Eigen::Vector3d(2, 1, 1).asDiagonal();
  iso.translation() = Vector3d(1, 2, 3);
  const Transform inv = Transform(iso).inverse();
  // The transpose of diag(2, 1, 1) is itself, where a true inverse would hold 0.5. The translation
  // is minus that block times (1, 2, 3), hence (-2, -2, -3).
  EXPECT_EQ(inv.rotation(), Matrix3d(Eigen::Vector3d(2, 1, 1).asDiagonal()));
  EXPECT_EQ(inv.translation(), Vector3d(-2, -2, -3));
}

TEST(Transform, CompositionAppliesRightOperandFirstAndIgnoresBottomRows) {
  Eigen::Isometry3d a = Eigen::Isometry3d::Identity();
  a.linear() = rotZ(M_PI / 2);
  a.matrix().row(3) << 5, 6, 7, 8;  // garbage bottom row
  Eigen::Isometry3d b = Eigen::Isometry3d::Identity();
  b.translation() = Vector3d(1, 0, 0);
  b.matrix().row(3) << 1, 1, 1, 1;
  // b moves the origin to (1, 0, 0) and a turns that to (0, 1, 0). A plain 4x4 product would carry
  // the garbage into the last row as 13 14 15 13.
  const Eigen::Matrix4d product = (Transform(a) * Transform(b)).asMatrix();
  const Vector3d translation = product.block<3, 1>(0, 3);
  EXPECT_TRUE(translation.isApprox(Vector3d(0, 1, 0)));
  EXPECT_EQ(product.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

}  // namespace
}  // namespace yarvel
