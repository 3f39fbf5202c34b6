"""The robot below a base link as the viewer moves it: every joint, not only the chain's.

The IK works on one chain, but a viewer shows the whole robot, grippers and side
branches included: each independent joint below the base gets a value of its own,
mimic joints follow theirs, and the pose of every link comes from the library's
whole-tree kinematics (TreeKinematics).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

import _yarvel


@dataclass(frozen=True)
class JointRange:
    """An independent joint's slider: its name and the values it may take."""

    name: str
    lower: float
    upper: float


class RobotTree:
    """The links below `base` and the joints that move them, in tree order."""

    def __init__(self, robot: _yarvel.Robot, chain: _yarvel.KinematicChain) -> None:
        self.robot = robot
        self.base = chain.get_base_link()
        self.kinematics = _yarvel.TreeKinematics(robot, self.base)
        self.links = list(self.kinematics.link_names)
        self.joints = [robot.get_parent_joint(link) for link in self.links[1:]]
        self.chain_joints = [joint.get_name() for joint in chain.get_joints()]
        self.ranges = self._ranges(chain)

    def _ranges(self, chain: _yarvel.KinematicChain) -> list[JointRange]:
        """The chain's joints first (in joint-vector order, with the chain's bounds,
        which keep its mimic joints inside their own limits), then the others; each
        by the library's one range rule (yarvel.joint_ranges)."""
        ranges = [
            JointRange(name, float(lower), float(upper))
            for name, (lower, upper) in zip(
                self.chain_joints, _yarvel.joint_ranges(chain), strict=True
            )
        ]
        known = set(self.chain_joints)
        for name, (lower, upper) in zip(
            self.kinematics.joint_names, self.kinematics.ranges, strict=True
        ):
            if name not in known:
                ranges.append(JointRange(name, float(lower), float(upper)))
        return ranges

    def link_poses(self, values: dict[str, float]) -> dict[str, _yarvel.Transform]:
        """Pose of every link below the base, in the base frame."""
        q = np.array([values.get(name, 0.0) for name in self.kinematics.joint_names], dtype=float)
        matrices = self.kinematics.compute_poses(q)
        return {
            link: _yarvel.Transform.from_matrix(matrix)
            for link, matrix in zip(self.links, matrices, strict=True)
        }
