/*
 * Small consumer program that exits with 1 when a basic library result is wrong, with the batch
 * part compiled only on request.
 */
#include <cstdio>
#include <memory>
#include <vector>
#include <yarvel/yarvel.hpp>
#ifdef CONSUMER_HAS_BATCH
#include <yarvel/batch_kinematics.hpp>
#endif

int main() {
  auto robot = std::make_shared<yarvel::Robot>("consumer");
  robot->addLink(std::make_shared<yarvel::Link>("base"));
  robot->setRootLink("base");
  if (!robot->validate()) return 1;
  const auto t =
      yarvel::Transform::fromPositionRPY(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero());
  // With zero rotation the inverse just negates the translation.
  if (t.inverse().translation() != Eigen::Vector3d(-1, -2, -3)) return 1;
#ifdef CONSUMER_HAS_BATCH
  const yarvel::ForwardKinematics fk(robot, "base", "");
  std::vector<yarvel::Transform> poses;
  // Three rows ask for three poses; zero columns match a robot without joints.
  computeBatch(fk, Eigen::MatrixXd::Zero(3, 0), poses);
  if (poses.size() != 3) return 1;
  std::printf("consumer: yarvel::batch works (%s)\n", yarvel::batchInstructionSet());
#endif
  std::puts("consumer: find_package(yarvel) works");
  return 0;
}
