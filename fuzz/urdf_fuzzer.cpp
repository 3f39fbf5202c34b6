// Fuzz target for the robot readers: arbitrary bytes go to URDFParser::parseString
// and to MJCFParser::parseString (each refuses the other's documents at their
// root, so one input reaches one reader's depths), and every robot that comes
// back is put to work: chains from the root to a few
// of its links, with forward kinematics and both Jacobians at zero and at
// random joint values. The library may reject an input only with the errors it
// documents (URDFParseException, MJCFParseException, std::invalid_argument,
// std::runtime_error);
// any other exception escapes and libFuzzer reports it as a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/mjcf_parser.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

// Joint vectors to evaluate a chain at: zeros, then values drawn from a
// generator seeded by the input, so that a finding reproduces from its file.
std::vector<Eigen::VectorXd> jointVectors(std::size_t dof, std::size_t seed) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  std::vector<Eigen::VectorXd> vectors{Eigen::VectorXd::Zero(static_cast<Eigen::Index>(dof))};
  for (int i = 0; i < 2; ++i) {
    Eigen::VectorXd q(static_cast<Eigen::Index>(dof));
    for (Eigen::Index j = 0; j < q.size(); ++j) q[j] = angle(generator);
    vectors.push_back(q);
  }
  return vectors;
}

void exerciseChain(const std::shared_ptr<const yarvel::Robot>& robot, const std::string& end_link,
                   std::size_t seed) {
  try {
    yarvel::ForwardKinematics fk(robot, end_link, "");
    yarvel::JacobianCalculator jacobian(robot, end_link, "");
    for (const Eigen::VectorXd& q : jointVectors(fk.getNumJoints(), seed)) {
      fk.compute(q);
      fk.computeAllLinkTransforms(q);
      jacobian.compute(q, yarvel::JacobianType::Analytic);
      jacobian.compute(q, yarvel::JacobianType::Geometric);
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library logs every parse at info level; the fuzzer runs millions.
  yarvel::getLogger()->set_level(spdlog::level::off);
  return 0;
}

// The robot `read` gives for `text`, or nothing when it refuses the text with a
// documented error.
template <typename Read>
std::shared_ptr<yarvel::Robot> readOrNothing(Read read, const std::string& text) {
  try {
    return read(text);
  } catch (const yarvel::URDFParseException&) {
  } catch (const yarvel::MJCFParseException&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error&) {
  }
  return nullptr;
}

void exerciseRobot(const std::shared_ptr<yarvel::Robot>& robot, const std::string& text) {
  if (!robot) return;
  // The last link, one in the middle and the first: enough to reach long
  // chains, branches and the root itself without making each run slow.
  const auto& links = robot->getLinks();
  const std::size_t seed = std::hash<std::string>{}(text);
  for (std::size_t index : {links.size() - 1, links.size() / 2, std::size_t{0}}) {
    if (index < links.size()) exerciseChain(robot, links[index]->getName(), seed);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  exerciseRobot(
      readOrNothing([](const std::string& t) { return yarvel::URDFParser().parseString(t); }, text),
      text);
  exerciseRobot(
      readOrNothing([](const std::string& t) { return yarvel::MJCFParser().parseString(t); }, text),
      text);
  return 0;
}
