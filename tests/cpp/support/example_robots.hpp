#pragma once

#include <memory>
#include <string>
#include <vector>

#include "yarvel/robot.hpp"

namespace yarvel::testing {

/// A bundled example robot and the end link of its main chain.
struct ExampleRobot {
  std::string name;  ///< file name without .urdf, under robots/
  std::string end_link;
};

/// Every bundled example robot.
const std::vector<ExampleRobot>& exampleRobots();

/// Loads robots/<name>.urdf from the source tree.
std::shared_ptr<Robot> loadExampleRobot(const std::string& name);

}  // namespace yarvel::testing
