// CollisionChecker on a fixture arm of primitive shapes whose distances are
// worked out by hand (tests/python/data/collision_arm.urdf): verdicts around
// the folding angle, distances and closest points, obstacles added, moved and
// removed, the chain view the IK uses, clones on several threads, the sampled
// allowed-collision matrix and its SRDF form, the errors for robots that
// cannot be checked, meshes that are flat, broken or mirrored, and the
// snapshot the checker takes of its robot.
#include "yarvel/collision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;

constexpr double kPi = 3.14159265358979323846;
constexpr double kTolerance = 1e-6;

std::shared_ptr<Robot> fixtureArm() {
  return URDFParser().parseFile(std::string(YARVEL_TEST_DATA_DIR) + "/collision_arm.urdf");
}

// The hand always overlaps the arm's end: a real set-up disables that pair.
const std::vector<DisabledCollision> kHandOnArm = {{"upper", "hand", "Always"}};

CollisionChecker fixtureChecker() { return CollisionChecker(fixtureArm(), kHandOnArm); }

VectorXd joints(double shoulder, double elbow, double wrist = 0.0) {
  return (VectorXd(3) << shoulder, elbow, wrist).finished();
}

// Distance between the forearm ball (1 m beyond the elbow) and the post
// (radius 0.05 about the z axis), shoulder at 0: the ball centre is
// 2 |cos(elbow / 2)| from the axis.
double ballToPost(double elbow) { return 2.0 * std::abs(std::cos(elbow / 2.0)) - 0.15; }

struct VerdictCase {
  double elbow;
  bool colliding;
};

class FoldingElbow : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(FoldingElbow, VerdictAndDistanceFollowTheBallToPostGap) {
  CollisionChecker checker = fixtureChecker();
  const VectorXd q = joints(0.0, GetParam().elbow);
  EXPECT_EQ(checker.isColliding(q), GetParam().colliding);
  const std::vector<Proximity> found = checker.distances(q);
  const auto pair = std::find_if(found.begin(), found.end(), [](const Proximity& p) {
    return p.link_a == "base" && p.link_b == "fore";
  });
  ASSERT_NE(pair, found.end());
  EXPECT_NEAR(pair->distance, ballToPost(GetParam().elbow), kTolerance);
}

// The ball meets the post at 2 acos(0.075) = 2.99141 rad.
INSTANTIATE_TEST_SUITE_P(Angles, FoldingElbow,
                         ::testing::Values(VerdictCase{0.0, false}, VerdictCase{2.5, false},
                                           VerdictCase{2.99, false}, VerdictCase{2.993, true},
                                           VerdictCase{kPi, true}, VerdictCase{-3.0, true}));

TEST(CollisionChecker, PairsLeaveOutAdjacentLinksThroughFixedJointsAndDisabledOnes) {
  const CollisionChecker checker = fixtureChecker();
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(
      checker.getCheckedPairs(),
      (std::vector<Pair>{{"base", "fore"}, {"base", "hand"}, {"cap", "fore"}, {"cap", "hand"}}));
  std::vector<Pair> adjacent;
  for (const auto& pair : checker.getAdjacentPairs()) adjacent.emplace_back(pair.link1, pair.link2);
  // The cap is fixed to the base, so the shoulder joins it to the arm as well.
  EXPECT_EQ(adjacent, (std::vector<Pair>{{"base", "cap"},
                                         {"base", "upper"},
                                         {"cap", "upper"},
                                         {"upper", "fore"},
                                         {"fore", "hand"}}));
  EXPECT_EQ(checker.getJointNames(), (std::vector<std::string>{"shoulder", "elbow", "wrist"}));
}

TEST(CollisionChecker, MinimumDistanceGivesTheNearestPairAndItsPoints) {
  CollisionChecker checker = fixtureChecker();
  // Shoulder at 90 degrees: the hand ball (radius 0.2) is at (0, 1, 0.2),
  // 0.75 m from the post's surface; every other pair is farther apart.
  const auto nearest = checker.minimumDistance(joints(kPi / 2, 0.0));
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->link_a, "base");
  EXPECT_EQ(nearest->link_b, "hand");
  EXPECT_FALSE(nearest->b_is_obstacle);
  EXPECT_NEAR(nearest->distance, 0.75, kTolerance);
  EXPECT_TRUE(nearest->point_a.isApprox(Vector3d(0, 0.05, 0.2), kTolerance));
  EXPECT_TRUE(nearest->point_b.isApprox(Vector3d(0, 0.8, 0.2), kTolerance));

  // Folded elbow: the forearm ball sits on the post's axis, 0.15 deep.
  const auto deepest = checker.minimumDistance(joints(0.0, kPi));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(deepest->link_b, "fore");
  EXPECT_NEAR(deepest->distance, -0.15, 1e-4);
}

TEST(CollisionChecker, DistancesCoverEveryCheckedPairNearestFirstAndProximitiesCutAtWithin) {
  CollisionChecker checker = fixtureChecker();
  const VectorXd q = joints(0.3, 2.5, 1.0);
  const auto all = checker.distances(q);
  ASSERT_EQ(all.size(), checker.getCheckedPairs().size());
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].distance, all[i].distance);
  EXPECT_NEAR(all.front().distance, ballToPost(2.5), kTolerance);
  const auto near = checker.proximities(q, 0.5);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near.front().link_b, "fore");
  EXPECT_TRUE(checker.isColliding(q, 0.5));
  EXPECT_FALSE(checker.isColliding(q, 0.45));
}

TEST(CollisionChecker, ObstacleIsMetWhenTheArmSweepsThroughItAndFollowsItsMovesAndRemoval) {
  CollisionChecker checker = fixtureChecker();
  Obstacle table{"table", {}, Transform::fromPositionRPY(Vector3d(0, 1.0, 0.2), Vector3d::Zero())};
  table.geometry.type = GeometryType::Box;
  table.geometry.box_size = Vector3d(0.2, 0.2, 0.2);
  checker.addObstacle(table);

  EXPECT_TRUE(checker.isColliding(joints(kPi / 2, 0.0)));
  // Shoulder at 0: the arm's side (y = 0.05) faces the box's (y = 0.9).
  const auto nearest = checker.minimumDistance(joints(0.0, 0.0));
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->link_a, "base");  // the hand ball, 0.75 from the post, is nearer
  const auto close = checker.proximities(joints(0.0, 0.0), 0.86);
  // The post faces the box across the same 0.85 m gap.
  const auto arm = std::find_if(close.begin(), close.end(), [](const Proximity& p) {
    return p.link_a == "upper" && p.link_b == "table";
  });
  ASSERT_NE(arm, close.end());
  EXPECT_TRUE(arm->b_is_obstacle);
  EXPECT_NEAR(arm->distance, 0.85, kTolerance);
  EXPECT_NEAR(arm->point_a.y(), 0.05, kTolerance);
  EXPECT_NEAR(arm->point_b.y(), 0.9, kTolerance);

  checker.moveObstacle("table", Transform::fromPositionRPY(Vector3d(0, -1.0, 0.2), {0, 0, 0}));
  EXPECT_FALSE(checker.isColliding(joints(kPi / 2, 0.0)));
  EXPECT_TRUE(checker.isColliding(joints(-kPi / 2, 0.0)));
  checker.removeObstacle("table");
  EXPECT_FALSE(checker.isColliding(joints(-kPi / 2, 0.0)));
  EXPECT_TRUE(checker.getObstacles().empty());
}

TEST(CollisionChecker, ObstacleErrorsNameTheProblem) {
  CollisionChecker checker = fixtureChecker();
  Obstacle ball{"ball", {}, Transform()};
  ball.geometry.type = GeometryType::Sphere;
  ball.geometry.sphere_radius = 0.1;
  checker.addObstacle(ball);
  EXPECT_THROW(checker.addObstacle(ball), std::invalid_argument);
  EXPECT_THROW(checker.moveObstacle("nothing", Transform()), std::invalid_argument);
  EXPECT_THROW(checker.removeObstacle("nothing"), std::invalid_argument);
  Obstacle flat{"flat", {}, Transform()};
  flat.geometry.type = GeometryType::Sphere;
  flat.geometry.sphere_radius = 0.0;
  EXPECT_THROW(checker.addObstacle(flat), std::invalid_argument);
  EXPECT_THROW(checker.isColliding(VectorXd::Zero(2)), std::invalid_argument);
  EXPECT_THROW(checker.minimumDistance(joints(0.0, std::nan(""))), std::invalid_argument);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(checker.moveObstacle("ball", Transform::fromPositionRPY(Vector3d(inf, 0, 0), {})),
               std::invalid_argument);
}

TEST(CollisionChecker, ChainQueryKeepsTheOtherJointsAndGivesPointsInTheChainBase) {
  const CollisionChecker checker = fixtureChecker();
  // The chain from the arm to the hand: elbow and wrist; the shoulder stays at 90 degrees.
  const auto query = checker.forChain("upper", "hand", joints(kPi / 2, 0.0));
  EXPECT_FALSE(query->isColliding(VectorXd::Zero(2), 0.0));
  EXPECT_TRUE(query->isColliding((VectorXd(2) << kPi, 0.0).finished(), 0.0));
  const auto near = query->proximities(VectorXd::Zero(2), 0.77);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near.front().link_b, "hand");
  // In the arm's frame (turned 90 degrees, 0.2 up) the post's near side is at x = 0.05.
  EXPECT_TRUE(near.front().point_a.isApprox(Vector3d(0.05, 0, 0), kTolerance));
  EXPECT_TRUE(near.front().point_b.isApprox(Vector3d(0.8, 0, 0), kTolerance));
  EXPECT_THROW(query->isColliding(VectorXd::Zero(3), 0.0), std::invalid_argument);
  EXPECT_THROW(checker.forChain("upper", "hand", VectorXd::Zero(2)), std::invalid_argument);
  EXPECT_THROW(checker.forChain("upper", "nowhere"), std::invalid_argument);
}

TEST(CollisionChecker, ClonesOnSeveralThreadsAgreeWithOneThread) {
  const CollisionChecker checker = fixtureChecker();
  const auto query = checker.forChain("", "hand");
  std::mt19937 random(7);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  std::vector<VectorXd> samples(400);
  for (auto& q : samples) q = joints(angle(random), angle(random), angle(random));
  std::vector<double> expected;
  for (const auto& q : samples) {
    const auto near = query->proximities(q, 1e9);
    expected.push_back(near.front().distance);
  }
  constexpr int kThreads = 4;
  std::vector<std::vector<double>> found(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t, clone = query->clone()] {
      for (const auto& q : samples) found[t].push_back(clone->proximities(q, 1e9).front().distance);
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& distances : found) EXPECT_EQ(distances, expected);
}

TEST(AllowedCollisions, SamplingFindsAdjacentAlwaysAndNeverPairs) {
  const auto disabled = computeDisabledCollisions(fixtureArm(), {2000, 3});
  std::vector<std::string> found;
  for (const auto& pair : disabled)
    found.push_back(pair.reason + " " + pair.link1 + " " + pair.link2);
  // base-fore meets in about 5 % of the samples, so it stays checked.
  EXPECT_EQ(found, (std::vector<std::string>{
                       "Adjacent base cap", "Adjacent base upper", "Adjacent cap upper",
                       "Adjacent fore hand", "Adjacent upper fore", "Always upper hand",
                       "Never base hand", "Never cap fore", "Never cap hand"}));
}

TEST(AllowedCollisions, SrdfRoundTripKeepsPairsAndReasons) {
  const std::vector<DisabledCollision> pairs = {
      {"base", "cap", "Adjacent"}, {"upper", "hand", "Always"}, {"cap & co", "fore", "Never"}};
  const auto path = std::filesystem::temp_directory_path() / "yarvel_collision_test.srdf";
  writeSrdf(path.string(), "collision_arm", pairs);
  const auto read = readSrdfDisabledCollisions(path.string());
  std::filesystem::remove(path);
  ASSERT_EQ(read.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(read[i].link1, pairs[i].link1);
    EXPECT_EQ(read[i].link2, pairs[i].link2);
    EXPECT_EQ(read[i].reason, pairs[i].reason);
  }
  EXPECT_THROW(readSrdfDisabledCollisions(path.string()), std::runtime_error);
  EXPECT_THROW(parseSrdfDisabledCollisions("<robot><disable_collisions link1='a'/></robot>"),
               std::runtime_error);
  EXPECT_THROW(parseSrdfDisabledCollisions("<robot"), std::runtime_error);
}

TEST(AllowedCollisions, FilesThatAreNoSrdfAreRefusedAndPairsKnowTheirLine) {
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"<srdf><disable_collisions link1='a' link2='b'/></srdf>",
       "SRDF: not an SRDF file (its root element is <srdf>, not <robot>)"},
      {"<robot name='arm'><link name='a'/><link name='b'/>"
       "<joint name='j' type='fixed'><parent link='a'/><child link='b'/></joint></robot>",
       "SRDF: not an SRDF file (it has <link> or <joint> elements: a URDF?)"},
  };
  for (const auto& file : refused) {
    try {
      parseSrdfDisabledCollisions(file.text);
      ADD_FAILURE() << "accepted " << file.text;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), file.message);
    }
  }
  EXPECT_TRUE(parseSrdfDisabledCollisions("<robot name='arm'><group name='g'/></robot>").empty());

  const auto path = std::filesystem::temp_directory_path() / "yarvel_unknown_link.srdf";
  std::ofstream(path) << "<robot name='arm'>\n"
                         "  <disable_collisions link1='base' link2='cap' reason='Adjacent'/>\n"
                         "  <disable_collisions link1='base' link2='elsewhere' reason='User'/>\n"
                         "</robot>\n";
  const auto pairs = readSrdfDisabledCollisions(path.string());
  std::filesystem::remove(path);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].source, path.string() + ":3");
  try {
    CollisionChecker checker(fixtureArm(), pairs);
    FAIL() << "an unknown link was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "disabled collision pair (" + path.string() + ":3) names unknown link 'elsewhere'");
  }
}

TEST(AllowedCollisions, ZeroSamplesAreRefusedRatherThanDisablingEveryPair) {
  EXPECT_THROW(computeDisabledCollisions(fixtureArm(), {0, 0}), std::invalid_argument);
}

// Two moving links: a slider on [0, 1] along x whose ball (radius 0.05) meets
// the post's ball at x = 1 once the slider is past 0.9, and the post on a joint
// held at 0. The pair is in contact in about one sample in ten.
std::shared_ptr<Robot> sliderAndPost() {
  return URDFParser().parseString(
      "<robot name='slider'><link name='base'/>"
      "<link name='slider'><collision><geometry><sphere radius='0.05'/></geometry></collision>"
      "</link><link name='post'><collision><origin xyz='1 0 0'/><geometry>"
      "<sphere radius='0.05'/></geometry></collision></link>"
      "<joint name='slide' type='prismatic'><parent link='base'/><child link='slider'/>"
      "<axis xyz='1 0 0'/><limit lower='0' upper='1' effort='1' velocity='1'/></joint>"
      "<joint name='turn' type='revolute'><parent link='base'/><child link='post'/>"
      "<limit lower='0' upper='0' effort='1' velocity='1'/></joint></robot>");
}

TEST(AllowedCollisions, APairInContactInASingleSampleStaysChecked) {
  // The samples drawn as computeDisabledCollisions draws them (each joint in
  // turn from its range), to find a seed that puts exactly one in contact.
  const auto robot = sliderAndPost();
  CollisionChecker checker(robot);
  constexpr std::size_t kSamples = 10;
  std::uint64_t seed = 0;
  for (;; ++seed) {
    ASSERT_LT(seed, 200u) << "no seed gives a single contact";
    std::mt19937_64 random(seed);
    std::size_t contacts = 0;
    for (std::size_t sample = 0; sample < kSamples; ++sample) {
      const double slide = std::uniform_real_distribution<double>(0.0, 1.0)(random);
      const double turn = std::uniform_real_distribution<double>(0.0, 0.0)(random);
      contacts += checker.isColliding((VectorXd(2) << slide, turn).finished()) ? 1 : 0;
    }
    if (contacts == 1) break;
  }
  for (const auto& pair : computeDisabledCollisions(robot, {kSamples, seed})) {
    EXPECT_EQ(pair.reason, "Adjacent") << pair.link1 << " " << pair.link2 << " seed " << seed;
  }
}

// A ball 1 m out on a turning arm and a ball 1 m out along y on a slider held
// at 0: they meet only with the arm near +90 degrees. The arm's joint has no
// finite limits, so sampling must draw it from the one range rule
// (jointRange: [-pi, pi]), neither hold it at 0 nor draw from infinity.
std::shared_ptr<Robot> unlimitedArmAndBall(const std::string& limit) {
  return URDFParser().parseString(
      "<robot name='arm'><link name='base'/>"
      "<link name='arm'><collision><origin xyz='1 0 0'/><geometry><sphere radius='0.1'/>"
      "</geometry></collision></link>"
      "<link name='ball'><collision><origin xyz='0 1 0'/><geometry><sphere radius='0.1'/>"
      "</geometry></collision></link>"
      "<joint name='turn' type='revolute'><parent link='base'/><child link='arm'/>"
      "<axis xyz='0 0 1'/>" +
      limit +
      "</joint><joint name='slide' type='prismatic'><parent link='base'/><child link='ball'/>"
      "<limit lower='0' upper='0' effort='1' velocity='1'/></joint></robot>");
}

TEST(AllowedCollisions, JointsWithoutFiniteLimitsAreSampledOverAFullTurn) {
  for (const std::string limit :
       {"", "<limit lower='-inf' upper='inf' effort='1' velocity='1'/>"}) {
    SCOPED_TRACE(limit);
    for (const auto& pair : computeDisabledCollisions(unlimitedArmAndBall(limit), {2000, 1})) {
      EXPECT_EQ(pair.reason, "Adjacent") << pair.link1 << " " << pair.link2;
    }
  }
}

// An ASCII STL of the unit cube [0, 1]^3 (two triangles a face), written where the test says.
void writeUnitCubeStl(const std::filesystem::path& path) {
  const int faces[6][4][3] = {
      {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
      {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}},
      {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}};
  std::ofstream file(path);
  file << "solid cube\n";
  for (const auto& face : faces) {
    for (const auto& triangle : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
      file << "facet normal 0 0 0\nouter loop\n";
      for (const int corner : triangle) {
        file << "vertex " << face[corner][0] << ' ' << face[corner][1] << ' ' << face[corner][2]
             << "\n";
      }
      file << "endloop\nendfacet\n";
    }
  }
  file << "endsolid cube\n";
}

TEST(CollisionChecker, MeshIsScaledAndMovedByItsOriginAndObstacleMeshesWorkToo) {
  const auto folder = std::filesystem::temp_directory_path() / "yarvel_collision_mesh_test";
  std::filesystem::create_directories(folder);
  writeUnitCubeStl(folder / "cube.stl");
  // The cube scaled to 0.2 x 0.2 x 0.4, its corner at (0.5, -0.1, 0) in the link.
  const auto robot = URDFParser().parseString(
      "<robot name='block'><link name='base'/><link name='slider'><collision>"
      "<origin xyz='0.5 -0.1 0'/><geometry><mesh filename='" +
      (folder / "cube.stl").string() +
      "' scale='0.2 0.2 0.4'/></geometry></collision></link>"
      "<joint name='slide' type='prismatic'><parent link='base'/><child link='slider'/>"
      "<axis xyz='1 0 0'/><limit lower='-1' upper='1' effort='1' velocity='1'/></joint></robot>");
  CollisionChecker checker(robot);
  Obstacle ball{"ball", {}, Transform::fromPositionRPY(Vector3d(0, 0, 0.2), Vector3d::Zero())};
  ball.geometry.type = GeometryType::Mesh;
  ball.geometry.mesh_filename = (folder / "cube.stl").string();
  ball.geometry.mesh_scale = Vector3d(0.1, 0.1, 0.1);
  checker.addObstacle(ball);
  // The obstacle cube spans x in [0, 0.1]; the slider's near face is at x = 0.5 + q.
  const auto nearest = checker.minimumDistance(VectorXd::Constant(1, 0.1));
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->link_b, "ball");
  EXPECT_NEAR(nearest->distance, 0.5, kTolerance);
  EXPECT_NEAR(nearest->point_a.x(), 0.6, kTolerance);
  EXPECT_NEAR(nearest->point_b.x(), 0.1, kTolerance);
  EXPECT_TRUE(checker.isColliding(VectorXd::Constant(1, -0.45)));
}

// A binary STL of the given triangles (three corners each).
void writeStl(const std::filesystem::path& path,
              const std::vector<std::array<std::array<float, 3>, 3>>& triangles) {
  std::ofstream file(path, std::ios::binary);
  const std::string header(80, ' ');
  file.write(header.data(), 80);
  const auto count = static_cast<std::uint32_t>(triangles.size());
  file.write(reinterpret_cast<const char*>(&count), 4);
  for (const auto& triangle : triangles) {
    const float normal[3] = {0, 0, 0};
    file.write(reinterpret_cast<const char*>(normal), sizeof normal);
    for (const auto& corner : triangle) {
      file.write(reinterpret_cast<const char*>(corner.data()), 3 * sizeof(float));
    }
    const std::uint16_t attributes = 0;
    file.write(reinterpret_cast<const char*>(&attributes), 2);
  }
}

std::shared_ptr<Robot> meshLink(const std::filesystem::path& mesh,
                                const std::string& scale = "1 1 1") {
  return URDFParser().parseString(
      "<robot name='plate'><link name='plate'><collision><geometry>"
      "<mesh filename='" +
      mesh.string() + "' scale='" + scale + "'/></geometry></collision></link></robot>");
}

// Sphere obstacle of radius 0.1 at `centre`.
Obstacle ballAt(const Vector3d& centre) {
  Obstacle ball{"ball", {}, Transform::fromPositionRPY(centre, Vector3d::Zero())};
  ball.geometry.type = GeometryType::Sphere;
  ball.geometry.sphere_radius = 0.1;
  return ball;
}

class DegenerateMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test: CTest runs the tests of a program side by side.
    folder_ = std::filesystem::temp_directory_path() /
              ("yarvel_degenerate_mesh_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

// Such meshes crashed qhull (a segmentation fault) before they were checked.
TEST_F(DegenerateMesh, MeshesWithoutVolumeAreRefusedNamingLinkAndFile) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<std::array<std::array<float, 3>, 3>> triangles;
    const char* problem;
  } cases[] = {
      {"nan.stl",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0, 0, 1}, {nan, 0, 0}, {0, 1, 1}}}},
       "has a non-finite vertex"},
      {"line.stl",
       {{{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}, {{{3, 3, 3}, {0.5f, 0.5f, 0.5f}, {4, 4, 4}}}},
       "has all its vertices on a line"},
      // assimp drops the triangles without area and then the mesh.
      {"point.stl", {{{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}}}, "No meshes remaining"},
  };
  for (const auto& mesh : cases) {
    writeStl(folder_ / mesh.name, mesh.triangles);
    try {
      CollisionChecker checker(meshLink(folder_ / mesh.name));
      ADD_FAILURE() << mesh.name << " was accepted";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("link 'plate': ", 0), 0u) << message;
      EXPECT_NE(message.find((folder_ / mesh.name).string()), std::string::npos) << message;
      EXPECT_NE(message.find(mesh.problem), std::string::npos) << message;
    }
  }
}

TEST_F(DegenerateMesh, FlatMeshBecomesTheThinBoxAroundItsVertices) {
  // A 2 x 1 m plate in the plane z = 0.5, corners (-1, 0) to (1, 1), turned in x-y.
  writeStl(folder_ / "flat.stl", {{{{{-1, 0, 0.5f}, {1, 0, 0.5f}, {1, 1, 0.5f}}},
                                   {{{-1, 0, 0.5f}, {1, 1, 0.5f}, {-1, 1, 0.5f}}}}});
  CollisionChecker checker(meshLink(folder_ / "flat.stl"));
  checker.addObstacle(ballAt(Vector3d(0.5, 0.5, 1.0)));
  // The box is 2e-6 m thick (a millionth of the plate's 2 m).
  constexpr double kThin = 1e-5;
  const auto above = checker.minimumDistance(VectorXd());
  ASSERT_TRUE(above.has_value());
  EXPECT_NEAR(above->distance, 0.4, kThin);
  EXPECT_NEAR(above->point_a.z(), 0.5, kThin);
  // Beside the plate's long edge (y = 1) in its plane, and past its end (x = 1).
  checker.moveObstacle("ball", Transform::fromPositionRPY(Vector3d(0, 1.3, 0.5), {0, 0, 0}));
  EXPECT_NEAR(checker.minimumDistance(VectorXd())->distance, 0.2, kThin);
  checker.moveObstacle("ball", Transform::fromPositionRPY(Vector3d(1.5, 0.5, 0.5), {0, 0, 0}));
  EXPECT_NEAR(checker.minimumDistance(VectorXd())->distance, 0.4, kThin);
  EXPECT_TRUE(checker.isColliding(VectorXd(), 0.41));
}

TEST_F(DegenerateMesh, MirroredMeshIsReflected) {
  writeUnitCubeStl(folder_ / "cube.stl");
  // Mirrored in x, the cube spans x in [-0.5, 0]; a ball at x = 0.4 clears it
  // by 0.3, one at x = -0.9 by 0.3 too.
  CollisionChecker checker(meshLink(folder_ / "cube.stl", "-0.5 0.5 0.5"));
  checker.addObstacle(ballAt(Vector3d(0.4, 0.25, 0.25)));
  EXPECT_NEAR(checker.minimumDistance(VectorXd())->distance, 0.3, kTolerance);
  checker.moveObstacle("ball", Transform::fromPositionRPY(Vector3d(-0.9, 0.25, 0.25), {0, 0, 0}));
  EXPECT_NEAR(checker.minimumDistance(VectorXd())->distance, 0.3, kTolerance);
  checker.moveObstacle("ball", Transform::fromPositionRPY(Vector3d(-0.25, 0.25, 0.25), {0, 0, 0}));
  EXPECT_TRUE(checker.isColliding(VectorXd()));
  Obstacle flattened = ballAt(Vector3d::Zero());
  flattened.name = "flattened";
  flattened.geometry.type = GeometryType::Mesh;
  flattened.geometry.mesh_filename = (folder_ / "cube.stl").string();
  flattened.geometry.mesh_scale = Vector3d(1, 0, 1);
  EXPECT_THROW(checker.addObstacle(flattened), std::invalid_argument);
}

TEST_F(DegenerateMesh, HugeMeshFileIsRefusedBeforeItIsRead) {
  const auto path = folder_ / "huge.stl";
  std::ofstream(path).close();
  std::filesystem::resize_file(path, (std::uintmax_t{64} << 20) + 1);  // sparse: no disk used
  try {
    CollisionChecker checker(meshLink(path));
    FAIL() << "a huge mesh was read";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "link 'plate': mesh '" + path.string() +
                  "' is larger than 64 MB; a collision mesh needs its outer shape only (simplify "
                  "it)");
  }
}

TEST(CollisionChecker, AnswersFollowTheRobotAsItWasWhenTheCheckerWasBuilt) {
  const auto robot = fixtureArm();
  CollisionChecker checker(robot, kHandOnArm);
  const auto query = checker.forChain("", "hand");
  const VectorXd folded = joints(0.0, kPi);
  const double before = checker.minimumDistance(folded)->distance;
  // The elbow moved 3 m out, a link and joint added: the robot is not the checker's.
  robot->getJoint("elbow")->setOrigin(Transform::fromPositionRPY(Vector3d(4, 0, 0), {0, 0, 0}));
  robot->addLink(std::make_shared<Link>("extra"));
  auto extra = std::make_shared<Joint>("extra_joint", JointType::Revolute);
  extra->setParentLink("hand");
  extra->setChildLink("extra");
  robot->addJoint(extra);
  EXPECT_NEAR(before, -0.15, 1e-4);
  EXPECT_EQ(checker.minimumDistance(folded)->distance, before);
  EXPECT_TRUE(checker.isColliding(folded));
  EXPECT_TRUE(query->isColliding(folded, 0.0));
  EXPECT_EQ(checker.getJointNames(), (std::vector<std::string>{"shoulder", "elbow", "wrist"}));
  // A chain asked for later comes from the snapshot too.
  EXPECT_TRUE(
      checker.forChain("upper", "hand")->isColliding((VectorXd(2) << kPi, 0.0).finished(), 0.0));
  EXPECT_THROW(checker.forChain("", "extra"), std::invalid_argument);
}

// An arm turning about z with a ball 1 m out, and two sliders off its chain
// whose limits exclude 0: at rest (0.5 and -0.5) their balls sit 1 m either
// side of the axis, where the arm's ball meets them at 0 and at pi.
std::shared_ptr<Robot> armBetweenSliders() {
  const std::string ball =
      "<collision><origin xyz='{x} 0 0'/><geometry><sphere radius='0.1'/>"
      "</geometry></collision>";
  const auto at = [&](const char* x) {
    std::string text = ball;
    return text.replace(text.find("{x}"), 3, x);
  };
  return URDFParser().parseString(
      "<robot name='r'><link name='base'/><link name='arm'>" + at("1") + "</link><link name='fa'>" +
      at("0.5") + "</link><link name='fb'>" + at("-0.5") +
      "</link><joint name='shoulder' type='revolute'><parent link='base'/><child link='arm'/>"
      "<axis xyz='0 0 1'/><limit lower='-4' upper='4' effort='1' velocity='1'/></joint>"
      "<joint name='fa_joint' type='prismatic'><parent link='base'/><child link='fa'/>"
      "<axis xyz='1 0 0'/><limit lower='0.5' upper='1' effort='1' velocity='1'/></joint>"
      "<joint name='fb_joint' type='prismatic'><parent link='base'/><child link='fb'/>"
      "<axis xyz='1 0 0'/><limit lower='-1' upper='-0.5' effort='1' velocity='1'/></joint>"
      "</robot>");
}

TEST(CollisionChecker, ChainQueriesHoldTheOtherJointsAtTheRestConfiguration) {
  CollisionChecker checker(armBetweenSliders());
  EXPECT_EQ(checker.getRestConfiguration(), Eigen::Vector3d(0.0, 0.5, -0.5));
  const auto arm = checker.forChain("", "arm");
  EXPECT_TRUE(arm->isColliding(VectorXd::Constant(1, 0.0), 0.0));
  EXPECT_FALSE(arm->isColliding(VectorXd::Constant(1, kPi / 2), 0.0));
  EXPECT_TRUE(arm->isColliding(VectorXd::Constant(1, kPi), 0.0));
  // A rest set by the caller: the sliders' balls apart from the arm's way.
  checker.setRestConfiguration(Eigen::Vector3d(0.0, 1.0, -1.0));
  EXPECT_FALSE(checker.forChain("", "arm")->isColliding(VectorXd::Constant(1, 0.0), 0.0));
  EXPECT_THROW(checker.setRestConfiguration(Eigen::Vector2d(0.0, 0.0)), std::invalid_argument);
  EXPECT_THROW(checker.setRestConfiguration(Eigen::Vector3d(0.0, std::nan(""), 0.0)),
               std::invalid_argument);
}

// The sliders' pair overlapping at rest is one no joint of the arm's chain can
// take apart: the chain's query leaves it out, says so once, and goes on.
TEST(CollisionChecker, ChainQueriesLeaveOutPairsTheChainCannotMove) {
  CollisionChecker checker(armBetweenSliders());
  checker.setRestConfiguration(Eigen::Vector3d(0.0, 0.5, 1.5));      // both balls at x = 1
  EXPECT_TRUE(checker.isColliding(checker.getRestConfiguration()));  // the whole robot's check
  testing::LogCapture log(spdlog::level::warn);
  const auto arm = checker.forChain("", "arm");
  EXPECT_FALSE(arm->isColliding(VectorXd::Constant(1, kPi / 2), 0.0));
  EXPECT_TRUE(arm->isColliding(VectorXd::Constant(1, 0.0), 0.0));  // arm and fa: checked
  CollisionChecker copy = checker;
  copy.forChain("", "arm");
  ASSERT_EQ(log.messages("warning").size(), 1u);
  EXPECT_NE(log.messages("warning")[0].find("'fa' and 'fb' are in contact at the rest"),
            std::string::npos);
  // On fa's chain the arm is what cannot move against fb: that pair goes, fa's stay.
  const auto fa = checker.forChain("", "fa");
  EXPECT_TRUE(fa->isColliding(VectorXd::Constant(1, 0.5), 0.0));  // fa and fb
  EXPECT_FALSE(fa->isColliding(VectorXd::Constant(1, 0.0), 0.0));
}

TEST(CollisionChecker, MarginMustBeFiniteAndANegativeOneAllowsThatMuchPenetration) {
  CollisionChecker checker = fixtureChecker();
  const VectorXd folded = joints(0.0, kPi);  // the forearm ball 0.15 deep in the post
  EXPECT_TRUE(checker.isColliding(folded, -0.1));
  EXPECT_FALSE(checker.isColliding(folded, -0.2));
  for (const double margin : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(checker.isColliding(folded, margin), std::invalid_argument);
    EXPECT_THROW(checker.forChain("", "hand")->isColliding(folded, margin), std::invalid_argument);
  }
  EXPECT_THROW(checker.proximities(folded, std::nan("")), std::invalid_argument);
}

TEST(CollisionChecker, MovingLinkBesideAFixedSiblingOfItsParentIsAdjacentInEitherFileOrder) {
  // The fixture with the cap's fixed joint after the shoulder: the cap then
  // comes after the arm in the tree, and the pair (upper, cap) is adjacent
  // looking up from the arm's side.
  std::ifstream file(std::string(YARVEL_TEST_DATA_DIR) + "/collision_arm.urdf");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto cap_begin = text.find("  <joint name=\"cap_mount\"");
  const auto cap_end = text.find("</joint>", cap_begin) + 9;
  const std::string cap_joint = text.substr(cap_begin, cap_end - cap_begin);
  text.erase(cap_begin, cap_end - cap_begin);
  text.insert(text.find("</robot>"), cap_joint);
  const CollisionChecker checker(URDFParser().parseString(text), kHandOnArm);
  using Pair = std::pair<std::string, std::string>;
  const auto checked = checker.getCheckedPairs();
  EXPECT_EQ(std::count(checked.begin(), checked.end(), Pair{"upper", "cap"}), 0);
  EXPECT_EQ(std::count(checked.begin(), checked.end(), Pair{"cap", "upper"}), 0);
  std::vector<Pair> adjacent;
  for (const auto& pair : checker.getAdjacentPairs()) adjacent.emplace_back(pair.link1, pair.link2);
  EXPECT_NE(std::find(adjacent.begin(), adjacent.end(), Pair{"upper", "cap"}), adjacent.end());
}

TEST(CollisionChecker, LinkOfSeveralPiecesTakesItsNearestPieceAtAnyPieceOrder) {
  // Two balls (radius 0.1) 2 m apart on one link; an obstacle ball (radius
  // 0.1) 0.5 m beyond one of them: the link is 0.3 m from it, 2.3 m from the
  // other ball. Both piece orders, so that neither "first" nor "last" passes.
  for (const auto& order : {std::array<double, 2>{0.0, 2.0}, std::array<double, 2>{2.0, 0.0}}) {
    std::string pieces;
    for (const double x : order) {
      pieces += "<collision><origin xyz='" + std::to_string(x) +
                " 0 0'/><geometry><sphere radius='0.1'/></geometry></collision>";
    }
    const auto robot = URDFParser().parseString("<robot name='twin'><link name='twin'>" + pieces +
                                                "</link></robot>");
    CollisionChecker checker(robot);
    checker.addObstacle(ballAt(Vector3d(2.5, 0, 0)));
    const auto all = checker.distances(VectorXd());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NEAR(all.front().distance, 0.3, kTolerance);
    EXPECT_NEAR(all.front().point_a.x(), 2.1, kTolerance);
    EXPECT_NEAR(checker.minimumDistance(VectorXd())->distance, 0.3, kTolerance);
    EXPECT_EQ(checker.proximities(VectorXd(), 0.31).size(), 1u);
    checker.moveObstacle("ball", Transform::fromPositionRPY(Vector3d(-0.4, 0, 0), {0, 0, 0}));
    EXPECT_NEAR(checker.distances(VectorXd()).front().distance, 0.2, kTolerance);
  }
}

TEST(CollisionChecker, MimicJointsTakeTheirOffsetsScaledThroughNestedMimics) {
  // outer mimics inner (x 3, + 0.5), inner mimics drive (x 2, + 0.3): the ball
  // slides to 3 (2 q + 0.3) + 0.5 = 6 q + 1.4 along x.
  const auto robot = URDFParser().parseString(
      "<robot name='mimics'><link name='base'/><link name='a'/><link name='b'/>"
      "<link name='ball'><collision><geometry><sphere radius='0.1'/></geometry></collision></link>"
      "<joint name='drive' type='prismatic'><parent link='base'/><child link='a'/>"
      "<axis xyz='0 0 1'/><limit lower='-1' upper='1' effort='1' velocity='1'/></joint>"
      "<joint name='inner' type='prismatic'><parent link='base'/><child link='b'/>"
      "<axis xyz='0 0 1'/><limit lower='-9' upper='9' effort='1' velocity='1'/>"
      "<mimic joint='drive' multiplier='2' offset='0.3'/></joint>"
      "<joint name='outer' type='prismatic'><parent link='base'/><child link='ball'/>"
      "<axis xyz='1 0 0'/><limit lower='-9' upper='9' effort='1' velocity='1'/>"
      "<mimic joint='inner' multiplier='3' offset='0.5'/></joint></robot>");
  CollisionChecker checker(robot);
  checker.addObstacle(ballAt(Vector3d::Zero()));
  ASSERT_EQ(checker.getJointNames(), std::vector<std::string>{"drive"});
  for (const double q : {0.0, 0.1, -0.5}) {
    const double x = 6 * q + 1.4;
    EXPECT_NEAR(checker.minimumDistance(VectorXd::Constant(1, q))->distance, std::abs(x) - 0.2,
                kTolerance)
        << "q = " << q;
  }
}

TEST(CollisionChecker, UncheckableRobotsGiveClearMessages) {
  const auto bare = URDFParser().parseString(
      "<robot name='bare'><link name='a'/><link name='b'/>"
      "<joint name='j' type='revolute'><parent link='a'/><child link='b'/>"
      "<limit lower='-1' upper='1' effort='1' velocity='1'/></joint></robot>");
  try {
    CollisionChecker checker(bare);
    FAIL() << "a robot without collision elements was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "robot 'bare' has no collision geometry (no link has a <collision> element)");
  }
  const auto missing = URDFParser().parseString(
      "<robot name='missing'><link name='a'><collision><geometry>"
      "<mesh filename='/nonexistent/part.stl'/></geometry></collision></link></robot>");
  try {
    CollisionChecker checker(missing);
    FAIL() << "a missing mesh was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "link 'a': mesh file '/nonexistent/part.stl' not found (from "
                 "'/nonexistent/part.stl')");
  }
  EXPECT_THROW(CollisionChecker(fixtureArm(), {{"base", "elsewhere", "Never"}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace yarvel
