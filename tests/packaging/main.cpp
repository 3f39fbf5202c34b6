#include <cstdio>
#include <memory>
#include <yarvel/yarvel.hpp>

int main() {
  auto robot = std::make_shared<yarvel::Robot>("consumer");
  robot->addLink(std::make_shared<yarvel::Link>("base"));
  robot->setRootLink("base");
  if (!robot->validate()) return 1;
  const auto t =
      yarvel::Transform::fromPositionRPY(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero());
  if (t.inverse().translation() != Eigen::Vector3d(-1, -2, -3)) return 1;
  std::puts("consumer: find_package(yarvel) works");
  return 0;
}
