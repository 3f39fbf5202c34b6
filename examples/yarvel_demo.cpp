// Demo: loads the bundled 7-joint arm (or the URDF file given as the first
// argument), prints its chain, forward kinematics and Jacobian measures at a
// sample configuration, then solves inverse kinematics back to that pose.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <yarvel/yarvel.hpp>

namespace {

void printPose(const char* label, const yarvel::Transform& pose) {
  const auto [position, rpy] = pose.asPositionRPY();
  std::printf("%s pos=[%.4f, %.4f, %.4f] rpy=[%.4f, %.4f, %.4f]\n", label, position.x(),
              position.y(), position.z(), rpy.x(), rpy.y(), rpy.z());
}

void printVector(const char* label, const Eigen::VectorXd& v) {
  std::printf("%s [", label);
  // The separator belongs to the format of every element but the first, so an empty vector prints
  // as "[]".
  for (Eigen::Index i = 0; i < v.size(); ++i) std::printf(i ? ", %.4f" : "%.4f", v[i]);
  std::printf("]\n");
}

// A configuration inside the limits: a fixed fraction of the way from each
// joint's lower to its upper limit (or a small angle for unlimited joints).
Eigen::VectorXd sampleConfiguration(const yarvel::KinematicChain& chain) {
  // All lie strictly between 0 and 1, and they repeat from the eighth joint on.
  const double fractions[] = {0.6, 0.35, 0.55, 0.3, 0.65, 0.4, 0.7};
  Eigen::VectorXd q(static_cast<Eigen::Index>(chain.getNumJoints()));
  for (std::size_t i = 0; i < chain.getNumJoints(); ++i) {
    const auto& limits = chain.getJointLimits(i);
    const double f = fractions[i % 7];
    // With limits [-2, 2] and f = 0.6 this gives -2 + 0.6 * 4 = 0.4; without limits the same f
    // gives 0.1. Unlimited joints thus stay within -0.2 to 0.2.
    q[static_cast<Eigen::Index>(i)] =
        limits ? limits->lower + f * (limits->upper - limits->lower) : f - 0.5;
  }
  return q;
}

// Returns 0 when the solver converged and 1 when it did not. Exceptions from loading or from the
// calculations pass through to main.
int run(const std::string& path, const std::string& end_link) {
  const std::shared_ptr<const yarvel::Robot> robot = yarvel::URDFParser().parseFile(path);
  // Set after the parse, so the reader's info lines still appear while later ones are dropped.
  yarvel::getLogger()->set_level(spdlog::level::warn);

  const yarvel::ForwardKinematics fk(robot, end_link, "");
  const auto& chain = fk.getChain();
  // The link and joint counts cover the whole robot, side branches included; the DOF count covers
  // the chain alone.
  std::printf("\nRobot '%s': %zu links, %zu joints; chain %s -> %s with %zu DOF\n",
              robot->getName().c_str(), robot->getLinks().size(), robot->getJoints().size(),
              chain.getBaseLink().c_str(), chain.getEndLink().c_str(), chain.getNumJoints());
  for (std::size_t i = 0; i < chain.getNumJoints(); ++i) {
    const auto& joint = chain.getJoints()[i];
    const auto& limits = chain.getJointLimits(i);
    // A joint without limits shows as [0.000, 0.000].
    std::printf("  %-12s type %d  limits [%.3f, %.3f]\n", joint->getName().c_str(),
                static_cast<int>(joint->getType()), limits ? limits->lower : 0.0,
                limits ? limits->upper : 0.0);
  }

  const Eigen::VectorXd q = sampleConfiguration(chain);
  printVector("\nSample joint values:", q);
  // Because the target is computed from q, it is known to be reachable: q itself is a solution.
  const yarvel::Transform target = fk.compute(q, true);
  printPose("Forward kinematics of the end link:", target);

  const yarvel::JacobianCalculator jacobian(robot, end_link, "");
  std::printf("Manipulability %.5f, condition number %.3f, singular: %s\n",
              jacobian.getManipulability(q), jacobian.getConditionNumber(q),
              jacobian.isSingular(q) ? "yes" : "no");

  yarvel::SQPIKSolver solver(robot, end_link);
  Eigen::VectorXd solution;
  // The solver is constructed before the clock starts, so its setup is not in the reported time.
  const auto start = std::chrono::steady_clock::now();
  const yarvel::SolverStatus status =
      solver.solve(target, Eigen::VectorXd::Zero(q.size()), solution);
  const double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "\nInverse kinematics from the zero configuration: %s after %zu iterations (%.0f us)\n",
      status.message.c_str(), status.iterations, micros);
  printVector("Solution:", solution);
  // Several configurations can reach one pose, so the solution may differ from q; the pose is what
  // to compare with the target printed above.
  printPose("Its forward kinematics:             ", fk.compute(solution));
  std::printf("Weighted pose error %.2e (tolerance %.0e)\n", status.final_error_norm,
              solver.getSolverConfig().tolerance);
  return status.converged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : std::string(YARVEL_ROBOTS_DIR) + "/arm7.urdf";
  // The default fits the bundled arm; another URDF without a link of this name needs the second
  // argument.
  const std::string end_link = argc > 2 ? argv[2] : "tool";
  try {
    return run(path, end_link);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    // Kept apart from 1, which means the demo ran but the solver did not converge.
    return 2;
  }
}
