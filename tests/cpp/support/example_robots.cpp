/*
 * Keeps the table of example robots, built once on first use and shared by reference after that,
 * and loads a robot by passing its file to a fresh URDF parser.
 */
#include "support/example_robots.hpp"

#include "support/robot_files.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel::testing {

const std::vector<ExampleRobot>& exampleRobots() {
  static const std::vector<ExampleRobot> robots = {
      {"arm7", "tool"}, {"arm6", "tool0"}, {"planar2", "tip"}};
  return robots;
}

std::shared_ptr<Robot> loadExampleRobot(const std::string& name) {
  return URDFParser().parseFile(robotFile(name));
}

}  // namespace yarvel::testing
