// Parsing speed of the URDF reader: the example robots from a string, and
// generated serial chains (100 to 100,000 links, to show that reading and
// validating grow linearly with the length).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "yarvel/logger.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

// Info lines would cost more than the parsing itself.
void quietLogger() { yarvel::getLogger()->set_level(spdlog::level::warn); }

std::string readRobot(const std::string& name) {
  std::ifstream file(std::string(YARVEL_ROBOTS_DIR) + "/" + name + ".urdf");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A serial chain of `links` links, each with an inertial, a visual and a
// collision, joined by revolute joints with origins, axes and limits.
std::string generatedChain(int links) {
  std::ostringstream urdf;
  urdf << "<?xml version=\"1.0\"?>\n<robot name=\"chain\">\n";
  for (int i = 0; i < links; ++i) {
    urdf << "  <link name=\"link" << i << "\">\n"
         << "    <inertial><origin xyz=\"0 0 0.05\" rpy=\"0 0 0\"/><mass value=\"0.5\"/>"
         << "<inertia ixx=\"0.001\" ixy=\"0\" ixz=\"0\" iyy=\"0.001\" iyz=\"0\" izz=\"0.0005\"/>"
         << "</inertial>\n"
         << "    <visual><origin xyz=\"0 0 0.05\"/><geometry><box size=\"0.04 0.04 0.1\"/>"
         << "</geometry><material name=\"grey\"><color rgba=\"0.5 0.5 0.5 1\"/></material>"
         << "</visual>\n"
         << "    <collision><origin xyz=\"0 0 0.05\"/><geometry>"
         << "<cylinder radius=\"0.03\" length=\"0.1\"/></geometry></collision>\n"
         << "  </link>\n";
  }
  for (int i = 1; i < links; ++i) {
    urdf << "  <joint name=\"joint" << i << "\" type=\"revolute\">"
         << "<parent link=\"link" << i - 1 << "\"/><child link=\"link" << i << "\"/>"
         << "<origin xyz=\"0 0 0.1\" rpy=\"0 0 0.1\"/><axis xyz=\"" << (i % 2) << " " << (1 - i % 2)
         << " 0\"/>"
         << "<limit lower=\"-2.9\" upper=\"2.9\" effort=\"50\" velocity=\"2\"/>"
         << "<dynamics damping=\"0.1\"/></joint>\n";
  }
  urdf << "</robot>\n";
  return urdf.str();
}

void parseText(benchmark::State& state, const std::string& text) {
  quietLogger();
  yarvel::URDFParser parser;
  for (auto _ : state) {
    auto robot = parser.parseString(text);
    benchmark::DoNotOptimize(robot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_ParseExampleRobot(benchmark::State& state, const std::string& name) {
  parseText(state, readRobot(name));
}
BENCHMARK_CAPTURE(BM_ParseExampleRobot, arm7, std::string("arm7"));
BENCHMARK_CAPTURE(BM_ParseExampleRobot, arm6, std::string("arm6"));
BENCHMARK_CAPTURE(BM_ParseExampleRobot, planar2, std::string("planar2"));

void BM_ParseGeneratedChain(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  parseText(state, generatedChain(links));
  state.SetComplexityN(links);
}
BENCHMARK(BM_ParseGeneratedChain)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
