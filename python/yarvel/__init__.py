"""Kinematics for URDF robot arms.

The classes live in the extension module ``_yarvel``; this package re-exports
all of them by name (so that type checkers see them), so ``import yarvel`` is
the usual way in. Importing it also makes robots, transforms, records and
solvers picklable (see ``yarvel._pickling``).
"""

import _yarvel
from _yarvel import (
    AllIKSolutions,
    Analytic,
    AnalyticIKSolver,
    BatchIKResult,
    Box,
    Collision,
    Continuous,
    Cylinder,
    Fixed,
    Floating,
    ForwardKinematics,
    Geometric,
    Geometry,
    GeometryType,
    IKResult,
    IKSolver,
    Inertial,
    JacobianCalculator,
    JacobianType,
    Joint,
    JointDynamics,
    JointLimits,
    JointMimic,
    JointType,
    KinematicChain,
    Link,
    Mesh,
    PathIKResult,
    Planar,
    Prismatic,
    Revolute,
    Robot,
    RobustIKResult,
    RobustIKSolver,
    SolverConfig,
    SolverStatus,
    Sphere,
    SQPIKSolver,
    Transform,
    TreeKinematics,
    URDFParser,
    Visual,
    get_log_level,
    joint_ranges,
    resolve_resource,
    set_log_level,
)
from _yarvel import __version__ as __version__
from yarvel import _pickling  # noqa: F401  (registers the pickling of the bound classes)
from yarvel._loading import bundled_robot_names, expand_xacro, load_robot
from yarvel.reachability import ReachabilityMap, reachability_map
from yarvel.viewer import view

__all__ = [
    "AllIKSolutions",
    "Analytic",
    "AnalyticIKSolver",
    "BatchIKResult",
    "Box",
    "Collision",
    "Continuous",
    "Cylinder",
    "Fixed",
    "Floating",
    "ForwardKinematics",
    "Geometric",
    "Geometry",
    "GeometryType",
    "IKResult",
    "IKSolver",
    "Inertial",
    "JacobianCalculator",
    "JacobianType",
    "Joint",
    "JointDynamics",
    "JointLimits",
    "JointMimic",
    "JointType",
    "KinematicChain",
    "Link",
    "Mesh",
    "PathIKResult",
    "Planar",
    "Prismatic",
    "ReachabilityMap",
    "Revolute",
    "Robot",
    "RobustIKResult",
    "RobustIKSolver",
    "SolverConfig",
    "SolverStatus",
    "Sphere",
    "SQPIKSolver",
    "Transform",
    "TreeKinematics",
    "URDFParser",
    "Visual",
    "bundled_robot_names",
    "expand_xacro",
    "get_log_level",
    "joint_ranges",
    "load_robot",
    "reachability_map",
    "resolve_resource",
    "set_log_level",
    "view",
]

# The collision component is built only where coal was found (pip install
# 'yarvel[collision]' brings it); without it these names are missing.
if hasattr(_yarvel, "CollisionChecker"):
    from _yarvel import (
        CollisionChecker,
        CollisionQuery,
        DisabledCollision,
        Proximity,
        compute_disabled_collisions,
        read_srdf,
        srdf_text,
        write_srdf,
    )

    __all__ += [
        "CollisionChecker",
        "CollisionQuery",
        "DisabledCollision",
        "Proximity",
        "compute_disabled_collisions",
        "read_srdf",
        "srdf_text",
        "write_srdf",
    ]
