"""The robot below a base link as the viewer moves it: every joint, not only the chain's.

The IK works on one chain, but a viewer shows the whole robot, grippers and side
branches included: each independent joint below the base gets a value of its own,
mimic joints follow theirs, and the pose of every link is worked out from them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import _yarvel

# A prismatic joint without limits gets a slider this long either way, metres.
UNBOUNDED_PRISMATIC_RANGE = 1.0


@dataclass(frozen=True)
class JointRange:
    """An independent joint's slider: its name and the values it may take."""

    name: str
    lower: float
    upper: float


def _own_range(joint: _yarvel.Joint) -> tuple[float, float]:
    """The joint's bounds; +/-pi (a continuous joint, or limits that bound nothing)
    or +/-UNBOUNDED_PRISMATIC_RANGE for a prismatic joint without limits."""
    limits = joint.get_limits()
    if limits is not None and joint.get_type() != _yarvel.Continuous:
        if limits.lower < limits.upper:
            return float(limits.lower), float(limits.upper)
    if joint.get_type() == _yarvel.Prismatic:
        return -UNBOUNDED_PRISMATIC_RANGE, UNBOUNDED_PRISMATIC_RANGE
    return -math.pi, math.pi


class RobotTree:
    """The links below `base` and the joints that move them, in tree order."""

    def __init__(self, robot: _yarvel.Robot, chain: _yarvel.KinematicChain) -> None:
        self.robot = robot
        self.base = chain.get_base_link()
        self.joints = self._joints_below(self.base)
        self.links = [self.base] + [joint.get_child_link() for joint in self.joints]
        self.chain_joints = [joint.get_name() for joint in chain.get_joints()]
        self.ranges = self._ranges(chain)

    def _joints_below(self, base: str) -> list[_yarvel.Joint]:
        joints, stack, seen = [], [base], {base}
        while stack:
            link = stack.pop()
            for joint in reversed(self.robot.get_child_joints(link)):
                child = joint.get_child_link()
                if child not in seen:  # a robot built in code may hold a cycle
                    seen.add(child)
                    joints.append(joint)
                    stack.append(child)
        # Depth first put siblings' subtrees apart; parents still come before children.
        return joints

    def _source(self, joint: _yarvel.Joint) -> _yarvel.Joint:
        """The joint whose value moves `joint`: itself, or the end of its chain of mimics."""
        current, visited = joint, {joint.get_name()}
        while current.get_mimic() is not None:
            followed = self.robot.get_joint(current.get_mimic().joint)
            if followed is None or followed.get_name() in visited:
                break
            current = followed
            visited.add(current.get_name())
        return current

    def _ranges(self, chain: _yarvel.KinematicChain) -> list[JointRange]:
        """The chain's joints first (in joint-vector order, with the chain's bounds,
        which keep its mimic joints inside their own limits), then the others."""
        ranges = []
        for joint, (lower, upper) in zip(chain.get_joints(), chain.get_joint_limits(), strict=True):
            own = _own_range(joint)
            lower = lower if math.isfinite(lower) else own[0]
            upper = upper if math.isfinite(upper) else own[1]
            ranges.append(JointRange(joint.get_name(), float(lower), float(upper)))
        known = set(self.chain_joints)
        for joint in self.joints:
            if not joint.is_actuated():
                continue
            source = self._source(joint)
            if source.get_name() not in known:
                known.add(source.get_name())
                ranges.append(JointRange(source.get_name(), *_own_range(source)))
        return ranges

    def joint_value(self, joint: _yarvel.Joint, values: dict[str, float]) -> float:
        """The value of `joint` when the independent joints hold `values`."""
        mimic = joint.get_mimic()
        if mimic is None:
            return values.get(joint.get_name(), 0.0)
        followed = self.robot.get_joint(mimic.joint)
        if followed is None or followed.get_name() == joint.get_name():
            return 0.0
        return mimic.multiplier * self.joint_value(followed, values) + mimic.offset

    def link_poses(self, values: dict[str, float]) -> dict[str, _yarvel.Transform]:
        """Pose of every link below the base, in the base frame."""
        poses = {self.base: _yarvel.Transform()}
        for joint in self.joints:
            value = self.joint_value(joint, values) if joint.is_actuated() else 0.0
            poses[joint.get_child_link()] = poses[joint.get_parent_link()] * joint.get_transform(
                value
            )
        return poses
