"""Pickling and copying of the bound classes.

Programs that spread work over processes (multiprocessing, concurrent.futures,
Ray) send robots and solvers to their workers by pickling them, and
``copy.deepcopy`` goes the same way. A robot is pickled as its model: its name,
root link, links and joints with every record they hold, so the copy is a new,
independent robot with the same links and joints. A solver is pickled as its
robot, chain and settings; its warm start and scratch space are not kept (the
copy starts as a new solver does). ``Transform`` pickles itself, bit for bit.

The reducers are registered with ``copyreg`` when ``yarvel`` is imported.
"""

import copyreg
from collections.abc import Callable
from typing import Any

import _yarvel

# The read/write fields of each plain record, in the order its constructor
# would take them. Optional fields (a visual's colour and material) are left
# unset when they are None, as a freshly read record has them.
# fmt: off
RECORD_FIELDS: dict[type, tuple[str, ...]] = {
    _yarvel.JointLimits: ("lower", "upper", "effort", "velocity"),
    _yarvel.JointDynamics: ("damping", "friction"),
    _yarvel.JointMimic: ("joint", "multiplier", "offset"),
    _yarvel.Geometry: ("type", "box_size", "cylinder_radius", "cylinder_length", "sphere_radius",
                       "mesh_filename", "mesh_scale"),
    _yarvel.Visual: ("name", "origin", "geometry", "color", "material_name"),
    _yarvel.Collision: ("name", "origin", "geometry"),
    _yarvel.Inertial: ("origin", "mass", "inertia"),
    _yarvel.SolverConfig: (
        "max_iterations", "tolerance", "regularization", "max_step_size",
        "max_line_search_steps", "line_search_shrink", "line_search_min_alpha",
        "line_search_improvement", "position_weight", "orientation_weight",
        "position_anchor_weight", "orientation_anchor_weight", "joint_limit_margin",
        "unbounded_joint_limit", "enable_warm_start", "enable_adaptive_regularization",
        "manipulability_threshold", "max_adaptive_regularization",
    ),
}
# fmt: on

# The robust solver's settings, as its properties of these names.
# fmt: off
ROBUST_SETTINGS = ("time_budget", "max_attempts", "position_tolerance", "orientation_tolerance",
                   "random_seed", "num_threads", "solution_mode", "max_joint_jump",
                   "budget_clock", "posture_target", "posture_weight", "limit_avoidance_weight",
                   "path_limit_avoidance", "path_tracks", "safety_margin",
                   "collision_avoidance")
# fmt: on

Reduced = tuple[Callable[..., Any], tuple[Any, ...]]


def rebuild_record(cls: type, fields: dict[str, Any]) -> Any:
    record = cls()
    for name, value in fields.items():
        if value is not None:
            setattr(record, name, value)
    return record


def reduce_record(record: Any) -> Reduced:
    names = RECORD_FIELDS[type(record)]
    return rebuild_record, (type(record), {name: getattr(record, name) for name in names})


def rebuild_link(name: str, inertial: Any, visuals: list, collisions: list) -> _yarvel.Link:
    link = _yarvel.Link(name)
    if inertial is not None:
        link.set_inertial(inertial)
    for visual in visuals:
        link.add_visual(visual)
    for collision in collisions:
        link.add_collision(collision)
    return link


def reduce_link(link: _yarvel.Link) -> Reduced:
    return rebuild_link, (
        link.get_name(),
        link.get_inertial(),
        link.get_visuals(),
        link.get_collisions(),
    )


def rebuild_joint(
    name: str,
    joint_type: _yarvel.JointType,
    parent: str,
    child: str,
    origin: _yarvel.Transform,
    axis: Any,
    limits: Any,
    dynamics: Any,
    mimic: Any,
) -> _yarvel.Joint:
    joint = _yarvel.Joint(name, joint_type)
    joint.set_parent_link(parent)
    joint.set_child_link(child)
    joint.set_origin(origin)
    joint.set_axis(axis)
    if limits is not None:
        joint.set_limits(limits)
    if dynamics is not None:
        joint.set_dynamics(dynamics)
    if mimic is not None:
        joint.set_mimic(mimic)
    return joint


def reduce_joint(joint: _yarvel.Joint) -> Reduced:
    return rebuild_joint, (
        joint.get_name(),
        joint.get_type(),
        joint.get_parent_link(),
        joint.get_child_link(),
        joint.get_origin(),
        joint.get_axis(),
        joint.get_limits(),
        joint.get_dynamics(),
        joint.get_mimic(),
    )


def rebuild_robot(
    name: str,
    root: str,
    links: list,
    joints: list,
    urdf_path: str | None = None,
    package_dirs: list | None = None,
    strict_meshes: bool = False,
) -> _yarvel.Robot:
    robot = _yarvel.Robot(name)
    for link in links:
        robot.add_link(link)
    for joint in joints:
        robot.add_joint(joint)
    robot.set_root_link(root)
    # Where its meshes are found travels with it (pickles of older versions lack it).
    robot.urdf_path = urdf_path
    robot.package_dirs = package_dirs or []
    robot.strict_meshes = strict_meshes
    return robot


def reduce_robot(robot: _yarvel.Robot) -> Reduced:
    return rebuild_robot, (
        robot.get_name(),
        robot.get_root_link(),
        robot.get_links(),
        robot.get_joints(),
        robot.urdf_path,
        robot.package_dirs,
        robot.strict_meshes,
    )


def task_mode(solver: _yarvel.IKSolver) -> str:
    if solver.is_position_only():
        return "position"
    return "orientation" if solver.is_orientation_only() else "pose"


def set_task_mode(solver: _yarvel.IKSolver, mode: str) -> None:
    solver.set_position_only(mode == "position")
    solver.set_orientation_only(mode == "orientation")


def rebuild_sqp_solver(
    robot: _yarvel.Robot, end_link: str, base_link: str, config: _yarvel.SolverConfig, mode: str
) -> _yarvel.SQPIKSolver:
    solver = _yarvel.SQPIKSolver(robot, end_link, base_link)
    solver.set_solver_config(config)
    set_task_mode(solver, mode)
    return solver


def reduce_sqp_solver(solver: _yarvel.SQPIKSolver) -> Reduced:
    return rebuild_sqp_solver, (
        solver.get_robot(),
        solver.get_end_link(),
        solver.get_base_link(),
        solver.get_solver_config(),
        task_mode(solver),
    )


def rebuild_robust_solver(
    robot: _yarvel.Robot,
    end_link: str,
    base_link: str,
    settings: dict[str, Any],
    task: dict[str, Any],
    config: _yarvel.SolverConfig,
    mode: str,
) -> _yarvel.RobustIKSolver:
    solver = _yarvel.RobustIKSolver(robot, end_link, base_link, solver_config=config, **task)
    for name, value in settings.items():
        setattr(solver, name, value)
    set_task_mode(solver, mode)
    return solver


def reduce_robust_solver(solver: _yarvel.RobustIKSolver) -> Reduced:
    if solver.collision_checker is not None:
        # The checker holds coal geometry (meshes read from files) that does not travel.
        raise TypeError(
            "a RobustIKSolver with a collision_checker cannot be pickled: pickle it "
            "without one and call set_collision_checker() where it is unpickled"
        )
    settings = {name: getattr(solver, name) for name in ROBUST_SETTINGS}
    tolerances = solver.tolerances  # the task: per-axis tolerances, free axis and cone
    # fmt: off
    task = {"position_tolerances": tolerances["position"],
            "rotation_tolerances": tolerances["rotation"],
            "tolerance_frame": tolerances["frame"],
            "free_rotation_axis": solver.free_rotation_axis, "cone": solver.cone}
    # fmt: on
    return rebuild_robust_solver, (
        solver.get_robot(),
        solver.get_end_link(),
        solver.get_base_link(),
        settings,
        task,
        solver.solver_config,
        task_mode(solver),
    )


def register() -> None:
    for cls in RECORD_FIELDS:
        copyreg.pickle(cls, reduce_record)
    copyreg.pickle(_yarvel.Link, reduce_link)
    copyreg.pickle(_yarvel.Joint, reduce_joint)
    copyreg.pickle(_yarvel.Robot, reduce_robot)
    copyreg.pickle(_yarvel.SQPIKSolver, reduce_sqp_solver)
    copyreg.pickle(_yarvel.RobustIKSolver, reduce_robust_solver)


register()
