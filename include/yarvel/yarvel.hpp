#pragma once

// Umbrella header: the whole public interface of libyarvel (the optional
// libraries have their own headers: yarvel/batch_kinematics.hpp, yarvel/collision.hpp).
#include "yarvel/analytic_ik.hpp"
#include "yarvel/collision_query.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/mjcf_parser.hpp"
#include "yarvel/resource_path.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robot_model.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/task_ik.hpp"
#include "yarvel/transform.hpp"
#include "yarvel/urdf_parser.hpp"
