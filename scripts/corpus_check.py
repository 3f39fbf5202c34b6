"""yarvel against an independent rigid-body library on a corpus of real robots.

Every URDF of the `example-robot-data` package is loaded by yarvel and by
Pinocchio (`pin`, the reference: nothing of it is used but its answers):

- loading: both load it, or both refuse it (the reasons are printed);
- joints: yarvel's DOF and independent joint names are Pinocchio's, mimic joints
  being driven by the joint they mimic;
- kinematics: on every root-to-leaf chain, the pose of every link of the chain
  and both Jacobian kinds (Analytic = Pinocchio's LOCAL_WORLD_ALIGNED frame
  Jacobian, Geometric = LOCAL) agree to --tolerance at random configurations
  within the limits (continuous joints in [-pi, pi]);
- inverse kinematics: on every chain of 6 or more DOF (one per set of joints:
  leaves that differ only by fixed joints share it), RobustIKSolver with its
  defaults but an attempt budget instead of the time budget (so the answers do
  not depend on the machine's load) reaches random reachable targets, checked
  by forward kinematics to 1e-5 m and 1e-5 rad, without leaving the limits.

Planar and floating joints (which no file of the collection uses: its legged
robots and humanoids get a free-flyer from the loader) are checked on the
fixtures of tests/python/data (planar_base_arm, floating_base_arm) and on every
robot of the collection without mimic joints, hung from a floating joint that
Pinocchio models as its free-flyer: the pose of every link, and for the
fixtures both Jacobian kinds (see compare_multi_dof_fixture), to --tolerance.

One line per robot, indented lines saying what differs, and a summary. Exits 1
when anything differs, except what --known-failures lists (each line `ROBOT
CHECK  # why`, CHECK one of load, joints, fk, jacobian, ik); a listed check that
passes on a full run fails too, so the list cannot go stale.

    bash scripts/corpus_check.sh                       (sets up its venv, then runs this)
    bash scripts/corpus_check.sh --quick --robots panda ur5_robot
    bash scripts/corpus_check.sh --robots pr2 tiago --ends r_gripper_tool_frame arm_tool_link \\
        --ik-targets 10000                             (IK success on 10,000 targets)
"""

import argparse
import importlib.metadata
import math
import pathlib
import sys
import time
import xml.etree.ElementTree as ET
import zlib
from dataclasses import dataclass, field

import numpy as np

CHECKS = ("load", "joints", "fk", "jacobian", "ik", "base")
FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "data"
JOINT_TYPE_FIXTURES = ("planar_base_arm", "floating_base_arm")
# The rows of a joint's own twist that Pinocchio's velocity of it holds: the
# free-flyer's whole local twist, the planar joint's (vx, vy, wz).
OWN_TWIST_ROWS = {"JointModelFreeFlyer": [0, 1, 2, 3, 4, 5], "JointModelPlanar": [0, 1, 5]}
FINITE_DIFFERENCE_STEP = 1e-6
FINITE_DIFFERENCE_TOLERANCE = 1e-6
IK_MIN_DOF = 6
IK_POSITION_TOLERANCE = 1e-5  # m
IK_ORIENTATION_TOLERANCE = 1e-5  # rad


@dataclass
class Report:
    robot: str
    dof: int = 0
    chains: int = 0
    fk_error: float = 0.0
    jacobian_error: float = 0.0
    ik_solved: int = 0
    ik_targets: int = 0
    ik_chains: int = 0
    refused_by_both: bool = False
    problems: list = field(default_factory=list)  # (check, text)
    notes: list = field(default_factory=list)
    seconds: float = 0.0

    def fail(self, check, text):
        self.problems.append((check, text))


@dataclass
class Mimic:
    primary: str
    multiplier: float
    offset: float


def corpus():
    """(name, path) of every URDF of the collection: the file's stem, prefixed by
    its package folder where two packages hold files of the same stem."""
    paths = sorted(
        pathlib.Path(str(p.locate()))
        for p in importlib.metadata.files("example-robot-data")
        if str(p).endswith(".urdf")
    )
    stems = [p.stem for p in paths]
    return [
        (p.stem if stems.count(p.stem) == 1 else f"{p.parent.parent.name}/{p.stem}", p)
        for p in paths
    ]


def read_mimics(path):
    """(mimics, dangling) from the file's <mimic> tags: mimic joint name -> Mimic,
    resolved through mimics of mimics down to a joint that is not one; dangling:
    mimic joint name -> the joint it names, for names that are no joint of the
    file (such a joint is left out of mimics: it can only move on its own)."""
    root = ET.parse(path).getroot()
    joints = {joint.get("name") for joint in root.findall("joint")}
    mimics, dangling = {}, {}
    for joint in root.findall("joint"):
        tag = joint.find("mimic")
        if tag is None:
            continue
        if tag.get("joint") not in joints:
            dangling[joint.get("name")] = tag.get("joint")
            continue
        mimics[joint.get("name")] = Mimic(
            tag.get("joint"), float(tag.get("multiplier", "1")), float(tag.get("offset", "0"))
        )
    for mimic in mimics.values():
        for _ in range(len(mimics)):
            inner = mimics.get(mimic.primary)
            if inner is None:
                break
            mimic.primary = inner.primary
            mimic.offset += mimic.multiplier * inner.offset
            mimic.multiplier *= inner.multiplier
    return mimics, dangling


def describe_mimic(name, mimics):
    m = mimics[name]
    return f"{name} (= {m.multiplier:g} * {m.primary} {m.offset:+g})"


def joint_range(joint, yarvel):
    """The range configurations are drawn from: the limits, [-pi, pi] for
    continuous joints and revolute joints without finite limits."""
    kind = joint.get_type()
    limits = joint.get_limits()
    if kind == yarvel.JointType.Continuous:
        return -math.pi, math.pi
    if limits is not None and math.isfinite(limits.lower) and math.isfinite(limits.upper):
        return limits.lower, limits.upper
    return (-math.pi, math.pi) if kind == yarvel.JointType.Revolute else (-1.0, 1.0)


def sample_values(robot, mimics, rng, n, yarvel):
    """Joint name -> n values: independent joints uniform in their ranges,
    mimic joints following the joint they mimic."""
    values = {}
    for joint in robot.get_actuated_joints():
        if joint.get_name() not in mimics or mimics[joint.get_name()].primary not in values:
            lower, upper = joint_range(joint, yarvel)
            values[joint.get_name()] = rng.uniform(lower, upper, n)
    for name, m in mimics.items():
        if m.primary in values:
            values[name] = m.multiplier * values[m.primary] + m.offset
    return values


def rotation_angle(a, b):
    """Angle of the rotation between the rotation blocks a and b (stable near 0)."""
    r = a.T @ b
    sine = 0.5 * np.linalg.norm([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]])
    return math.atan2(sine, 0.5 * (np.trace(r) - 1.0))


class Reference:
    """Pinocchio's model of one URDF, seen in the space of the independent joints
    (mimic joints folded onto the joint they mimic)."""

    def __init__(self, pin, path, mimics, dangling, report):
        self.pin = pin
        self.mimic_refusal = None
        try:
            self.model = pin.buildModelFromUrdf(str(path), mimic=True)
        except Exception as mimic_error:  # noqa: BLE001 - any refusal is reported
            if not mimics and not dangling:
                raise
            # Without mimic support the mimic joints are separate joints, folded
            # below just the same.
            self.model = pin.buildModelFromUrdf(str(path), mimic=False)
            self.mimic_refusal = str(mimic_error)
            if not dangling:
                # Pinocchio's mimic support wants the mimicked joint first in its
                # depth-first order, which these files do not keep.
                report.notes.append(
                    f"Pinocchio refuses the mimic model ({mimic_error}); compared with its "
                    "mimic joints as separate joints driven by hand"
                )
        self.data = self.model.createData()
        self.mimics = mimics
        names = list(self.model.names)[1:]
        joints = list(self.model.joints)[1:]
        is_mimic = [
            j.shortname() == "JointModelMimic" or n in mimics
            for n, j in zip(names, joints, strict=True)
        ]
        self.independent = [n for n, m in zip(names, is_mimic, strict=True) if not m]
        self.index = {n: k for k, n in enumerate(self.independent)}
        self.all_names = names
        # fold: Pinocchio's velocity columns -> independent columns.
        self.fold = np.zeros((self.model.nv, len(self.independent)))
        for name, joint in zip(names, joints, strict=True):
            if joint.nv == 0:
                continue
            if name in self.index:
                self.fold[joint.idx_v : joint.idx_v + joint.nv, self.index[name]] = 1.0
            elif name in mimics and mimics[name].primary in self.index:
                self.fold[joint.idx_v, self.index[mimics[name].primary]] = mimics[name].multiplier

    def dof(self):
        return sum(self.model.joints[self.model.getJointId(n)].nv for n in self.independent)

    def frame(self, link):
        return self.model.getFrameId(link, self.pin.FrameType.BODY)

    def set_configuration(self, values, i):
        q = self.pin.neutral(self.model)
        for name, joint in zip(self.all_names, list(self.model.joints)[1:], strict=True):
            if name not in values or joint.nq == 0:
                continue
            value = values[name][i]
            if joint.nq == 1:
                q[joint.idx_q] = value
            elif joint.nq == 2 and joint.nv == 1:  # unbounded revolute: (cos, sin)
                q[joint.idx_q : joint.idx_q + 2] = math.cos(value), math.sin(value)
        self.pin.forwardKinematics(self.model, self.data, q)
        self.pin.computeJointJacobians(self.model, self.data, q)
        self.pin.updateFramePlacements(self.model, self.data)

    def pose(self, frame):
        return self.data.oMf[frame].homogeneous

    def jacobians(self, frame):
        """(LOCAL_WORLD_ALIGNED, LOCAL) Jacobians over the independent joints."""
        if self.model.nv == 0:  # Pinocchio's frame Jacobian crashes on a model without joints
            return np.zeros((6, 0)), np.zeros((6, 0))
        rf = self.pin.ReferenceFrame
        return tuple(
            self.pin.getFrameJacobian(self.model, self.data, frame, kind) @ self.fold
            for kind in (rf.LOCAL_WORLD_ALIGNED, rf.LOCAL)
        )

    def chain_map(self, chain_joints):
        """Maps yarvel chain columns to independent columns: J_yarvel @ map."""
        result = np.zeros((len(chain_joints), len(self.independent)))
        for i, name in enumerate(chain_joints):
            if name in self.index:
                result[i, self.index[name]] = 1.0
            elif name in self.mimics and self.mimics[name].primary in self.index:
                result[i, self.index[self.mimics[name].primary]] = self.mimics[name].multiplier
        return result


def compare_joints(robot, ref, mimics, report):
    ours = [j.get_name() for j in robot.get_independent_joints()]
    only_ours = [n for n in ours if n not in ref.index]
    only_theirs = [n for n in ref.independent if n not in ours]
    texts = []
    if robot.dof != ref.dof():
        texts.append(f"yarvel has {robot.dof} DOF, Pinocchio {ref.dof()}")
    counted_mimics = [n for n in only_ours if n in mimics]
    if counted_mimics:
        texts.append(
            f"yarvel counts {len(counted_mimics)} mimic joint(s) as independent: "
            + ", ".join(describe_mimic(n, mimics) for n in counted_mimics)
        )
    others = [n for n in only_ours if n not in mimics]
    if others:
        texts.append("actuated in yarvel only: " + ", ".join(others))
    if only_theirs:
        texts.append("actuated in Pinocchio only: " + ", ".join(only_theirs))
    if texts:
        report.fail("joints", "; ".join(texts))


def chain_ends(robot, ends):
    if ends:
        names = {link.get_name() for link in robot.get_links()}
        return [e for e in ends if e in names]
    return [
        link.get_name() for link in robot.get_links() if not robot.get_child_joints(link.get_name())
    ]


def compare_kinematics(yarvel, robot, ref, ends, values, samples, tolerance, report):
    worst = {"fk": (0.0, ""), "jacobian": (0.0, "")}

    def record(check, error, where):
        if not error <= worst[check][0]:  # NaN counts as the worst
            worst[check] = (error, where)

    for end in ends:
        fk = yarvel.ForwardKinematics(robot, end)
        jac = yarvel.JacobianCalculator(robot, end)
        chain = fk.get_chain()
        names = [j.get_name() for j in chain.get_joints()]
        column_map = ref.chain_map(names)
        links = chain.get_link_names()
        frames = [ref.frame(link) for link in links]
        missing = [
            link for link, f in zip(links, frames, strict=True) if f >= len(ref.model.frames)
        ]
        if missing:
            report.fail("fk", f"chain to {end}: links Pinocchio does not have: {missing}")
            continue
        for i in range(samples):
            if any(n not in values for n in names):
                report.fail("fk", f"chain to {end}: no value for joints {names}")
                break
            q = np.array([values[n][i] for n in names])
            ref.set_configuration(values, i)
            for link, frame in zip(links, frames, strict=True):
                where = f"link {link} (chain to {end}) at q = {q.tolist()}"
                pose = fk.compute_to_link(q, link).as_matrix()
                record("fk", float(np.max(np.abs(pose - ref.pose(frame)))), where)
                world_aligned, local = ref.jacobians(frame)
                for kind, theirs in (
                    (yarvel.JacobianType.Analytic, world_aligned),
                    (yarvel.JacobianType.Geometric, local),
                ):
                    ours = jac.compute(q, kind, link)
                    # A link's Jacobian has a column per joint above it: a prefix of the chain's.
                    ours = ours @ column_map[: ours.shape[1]]
                    error = float(np.max(np.abs(ours - theirs), initial=0.0))
                    record("jacobian", error, f"{kind.name} Jacobian of {where}")
    report.fk_error, report.jacobian_error = worst["fk"][0], worst["jacobian"][0]
    for check, (error, where) in worst.items():
        if not error <= tolerance:
            report.fail(check, f"differs by {error:.3g} (> {tolerance:g}) for the {where}")


# --- planar and floating joints ---------------------------------------------------


def multi_dof_configuration(pin, model, joint, values):
    """Pinocchio's q entries of a planar joint (x, y, cos, sin) or a free-flyer (x, y,
    z, quaternion x y z w) for yarvel's entries of it (x, y, theta; x, y, z, rx, ry, rz
    with R = Rx Ry Rz)."""
    if joint.shortname() == "JointModelPlanar":
        x, y, theta = values
        return [x, y, math.cos(theta), math.sin(theta)]
    x, y, z, rx, ry, rz = values
    rotation = pin.utils.rotate("x", rx) @ pin.utils.rotate("y", ry) @ pin.utils.rotate("z", rz)
    return [x, y, z, *pin.Quaternion(rotation).coeffs()]


def reference_configuration(pin, model, owners, q):
    """Pinocchio's q for yarvel's chain vector q (`owners`: the joint of each entry);
    joints off the chain at their neutral value, which is yarvel's zero."""
    config = pin.neutral(model)
    entries = {}
    for name, value in zip(owners, q, strict=True):
        entries.setdefault(name, []).append(value)
    for name, joint in zip(list(model.names)[1:], list(model.joints)[1:], strict=True):
        if name not in entries:
            continue
        if joint.shortname() in OWN_TWIST_ROWS:
            config[joint.idx_q : joint.idx_q + joint.nq] = multi_dof_configuration(
                pin, model, joint, entries[name]
            )
        else:
            value = entries[name][0]
            if joint.nq == 1:
                config[joint.idx_q] = value
            else:  # unbounded revolute: (cos, sin)
                config[joint.idx_q : joint.idx_q + 2] = math.cos(value), math.sin(value)
    return config


def sampling_bounds(chain):
    """(lower, upper) of each entry of the chain: its bounds, or +/-pi where it has none."""
    limits = chain.get_joint_limits()
    lower = np.where(np.isfinite(limits[:, 0]), limits[:, 0], -math.pi)
    upper = np.where(np.isfinite(limits[:, 1]), limits[:, 1], math.pi)
    return lower, upper


def numeric_geometric_jacobian(fk, q, link):
    """Central differences of the pose of `link`: its twist in its own frame."""
    pose = fk.compute_to_link(q, link).as_matrix()
    columns = []
    for i in range(len(q)):
        step = np.zeros(len(q))
        step[i] = FINITE_DIFFERENCE_STEP
        plus = fk.compute_to_link(q + step, link).as_matrix()
        minus = fk.compute_to_link(q - step, link).as_matrix()
        rate = (plus - minus) / (2 * FINITE_DIFFERENCE_STEP)
        linear = pose[:3, :3].T @ rate[:3, 3]
        spin = pose[:3, :3].T @ rate[:3, :3]
        columns.append(np.concatenate([linear, [spin[2, 1], spin[0, 2], spin[1, 0]]]))
    return np.array(columns).T.reshape(6, len(q))


def velocity_map(yarvel, pin, model, jac, owners, q):
    """(Pinocchio nv x yarvel DOF) M with J_yarvel(link) = J_pin(link) M for every link.

    A one-entry joint's velocity is its entry's rate. A planar or floating joint's
    velocity in Pinocchio is the twist of its child link in that link's frame, caused
    by the joint alone: the rows OWN_TWIST_ROWS of yarvel's Geometric Jacobian of the
    child link, in the joint's columns (checked against finite differences by the
    caller); those columns are otherwise free of the other joints'."""
    mapping = np.zeros((model.nv, len(owners)))
    for name, joint in zip(list(model.names)[1:], list(model.joints)[1:], strict=True):
        columns = [k for k, owner in enumerate(owners) if owner == name]
        rows = OWN_TWIST_ROWS.get(joint.shortname())
        if rows is None:
            if columns and joint.nv == 1:
                mapping[joint.idx_v, columns[0]] = 1.0
            continue
        if not columns:
            continue
        # The first body frame on the joint: its child link.
        link = next(
            f.name
            for f in model.frames
            if f.parentJoint == model.getJointId(name) and f.type == pin.FrameType.BODY
        )
        own = jac.compute(q, yarvel.JacobianType.Geometric, link)
        mapping[joint.idx_v : joint.idx_v + joint.nv, columns] = own[np.ix_(rows, columns)]
    return mapping


def compare_multi_dof_fixture(yarvel, pin, path, samples, tolerance, rng):
    """Problems of one fixture: on the chain to every leaf, at random configurations,
    the pose of every link and both Jacobian kinds against Pinocchio (mapped through
    velocity_map), and the Geometric Jacobian of each planar or floating joint's child
    link against finite differences. Returns (problems, worst pose, worst Jacobian)."""
    model = pin.buildModelFromUrdf(str(path))
    data = model.createData()
    robot = yarvel.Robot.from_urdf_file(str(path))
    problems, worst_pose, worst_jacobian = [], 0.0, 0.0
    for end in chain_ends(robot, None):
        fk = yarvel.ForwardKinematics(robot, end)
        jac = yarvel.JacobianCalculator(robot, end)
        chain = fk.get_chain()
        owners = [joint.get_name() for joint in chain.get_joints()]
        lower, upper = sampling_bounds(chain)
        for _ in range(samples):
            q = rng.uniform(lower, upper)
            config = reference_configuration(pin, model, owners, q)
            pin.forwardKinematics(model, data, config)
            pin.computeJointJacobians(model, data, config)
            pin.updateFramePlacements(model, data)
            mapping = velocity_map(yarvel, pin, model, jac, owners, q)
            for link in chain.get_link_names():
                frame = model.getFrameId(link, pin.FrameType.BODY)
                pose = fk.compute_to_link(q, link).as_matrix()
                error = float(np.max(np.abs(pose - data.oMf[frame].homogeneous)))
                worst_pose = max(worst_pose, error)
                if not error <= tolerance:
                    problems.append(f"pose of {link} differs by {error:.3g} at q = {q.tolist()}")
                for kind, frame_kind in (
                    (yarvel.JacobianType.Analytic, pin.ReferenceFrame.LOCAL_WORLD_ALIGNED),
                    (yarvel.JacobianType.Geometric, pin.ReferenceFrame.LOCAL),
                ):
                    ours = jac.compute(q, kind, link)
                    theirs = pin.getFrameJacobian(model, data, frame, frame_kind)
                    theirs = theirs @ mapping[:, : ours.shape[1]]
                    error = float(np.max(np.abs(ours - theirs), initial=0.0))
                    worst_jacobian = max(worst_jacobian, error)
                    if not error <= tolerance:
                        problems.append(
                            f"{kind.name} Jacobian of {link} differs by {error:.3g}"
                            f" at q = {q.tolist()}"
                        )
            for joint in chain.get_all_joints():
                if joint.get_type() not in (yarvel.Planar, yarvel.Floating):
                    continue
                link = joint.get_child_link()
                ours = jac.compute(q, yarvel.JacobianType.Geometric, link)
                numeric = numeric_geometric_jacobian(fk, q, link)[:, : ours.shape[1]]
                error = float(np.max(np.abs(ours - numeric), initial=0.0))
                if not error <= FINITE_DIFFERENCE_TOLERANCE:
                    problems.append(
                        f"Geometric Jacobian of {link} differs from finite differences by "
                        f"{error:.3g} at q = {q.tolist()}"
                    )
    return problems, worst_pose, worst_jacobian


# The joint takes the name Pinocchio gives its free-flyer root.
FLOATING_ROOT = (
    '<link name="yarvel_check_world"/><joint name="root_joint" type="floating">'
    '<parent link="yarvel_check_world"/><child link="{root}"/></joint>'
)


def compare_floating_base(yarvel, pin, path, robot, ends, samples, tolerance, rng, report):
    """The robot hung from a floating joint (yarvel) and from Pinocchio's free-flyer:
    the pose of every link below the root, on the chain to each end with random
    values (the other joints at zero), agrees to `tolerance`."""
    text = path.read_text()
    close = text.rindex("</robot>")
    wrapped = text[:close] + FLOATING_ROOT.format(root=robot.get_root_link()) + text[close:]
    ours_robot = yarvel.Robot.from_urdf_string(wrapped)
    ends = [end for end in ends if end != robot.get_root_link()]
    model = pin.buildModelFromUrdf(str(path), pin.JointModelFreeFlyer())
    data = model.createData()
    worst = (0.0, "")
    for end in ends:
        fk = yarvel.ForwardKinematics(ours_robot, end)
        chain = fk.get_chain()
        owners = [joint.get_name() for joint in chain.get_joints()]
        lower, upper = sampling_bounds(chain)
        links = fk.get_all_link_names()
        for _ in range(samples):
            q = rng.uniform(lower, upper)
            config = reference_configuration(pin, model, owners, q)
            pin.framesForwardKinematics(model, data, config)
            poses = fk.compute_all_link_transforms(q)
            for link in links:
                if link == "yarvel_check_world":
                    continue
                frame = model.getFrameId(link, pin.FrameType.BODY)
                error = float(np.max(np.abs(poses[link].as_matrix() - data.oMf[frame].homogeneous)))
                if not error <= worst[0]:
                    worst = (error, f"link {link} (chain to {end}) at q = {q.tolist()}")
    if not worst[0] <= tolerance:
        report.fail("base", f"on a floating base, differs by {worst[0]:.3g} for the {worst[1]}")


def check_joint_type_fixtures(yarvel, pin, args):
    """One line per fixture of JOINT_TYPE_FIXTURES; True when all agree."""
    all_agree = True
    for name in JOINT_TYPE_FIXTURES:
        rng = np.random.default_rng([args.seed, zlib.crc32(name.encode())])
        problems, pose_error, jacobian_error = compare_multi_dof_fixture(
            yarvel, pin, FIXTURES / f"{name}.urdf", max(args.samples, 3), args.tolerance, rng
        )
        status = "FAIL" if problems else "ok"
        all_agree = all_agree and not problems
        print(f"{status:8s}{'fixture ' + name:40s}FK {pose_error:8.1e}  J {jacobian_error:8.1e}")
        for text in problems[:5]:
            print(f"        FAIL {text}")
    return all_agree


def ik_chains(yarvel, robot, ends):
    """End links of the chains of IK_MIN_DOF or more joints, one per joint set
    (the end with the longest chain)."""
    best = {}
    for end in ends:
        chain = yarvel.KinematicChain(robot, end)
        if chain.get_num_joints() < IK_MIN_DOF:
            continue
        key = tuple(j.get_name() for j in chain.get_joints())
        length = len(chain.get_link_names())
        if key not in best or length > best[key][0]:
            best[key] = (length, end)
    return [end for _, end in best.values()]


def check_ik(yarvel, robot, mimics, end, n, rng, max_attempts, report):
    fk = yarvel.ForwardKinematics(robot, end)
    joints = fk.get_chain().get_joints()
    names = [j.get_name() for j in joints]
    values = sample_values(robot, mimics, rng, n, yarvel)
    q_targets = np.stack([values[name] for name in names], axis=1)
    targets = np.stack([fk.compute(q).as_matrix() for q in q_targets])

    solver = yarvel.RobustIKSolver(robot, end)
    solver.time_budget = 0.0
    solver.max_attempts = max_attempts
    ranges = [joint_range(j, yarvel) for j in joints]
    continuous = [j.get_type() == yarvel.JointType.Continuous for j in joints]
    q0 = np.array(
        [0.0 if c else 0.5 * (lo + hi) for (lo, hi), c in zip(ranges, continuous, strict=True)]
    )
    start = time.perf_counter()
    batch = solver.solve_batch(targets, q0)
    seconds = time.perf_counter() - start

    solutions = np.asarray(batch.solutions)
    position_errors = np.empty(n)
    orientation_errors = np.empty(n)
    for i in range(n):
        reached = fk.compute(solutions[i]).as_matrix()
        position_errors[i] = np.linalg.norm(reached[:3, 3] - targets[i][:3, 3])
        orientation_errors[i] = rotation_angle(reached[:3, :3], targets[i][:3, :3])
    solved = (position_errors < IK_POSITION_TOLERANCE) & (
        orientation_errors < IK_ORIENTATION_TOLERANCE
    )
    outside = []
    for k, joint in enumerate(joints):
        limits = joint.get_limits()
        if continuous[k] or limits is None:
            continue
        bad = (solutions[:, k] < limits.lower) | (solutions[:, k] > limits.upper)
        if bad.any():
            outside.append(f"{joint.get_name()} ({int(bad.sum())}x)")

    report.ik_chains += 1
    report.ik_targets += n
    report.ik_solved += int(solved.sum())
    stats = (
        f"IK to {end} ({len(names)} DOF): {int(solved.sum())}/{n} solved, "
        f"{seconds / n * 1e3:.2f} ms and {np.mean(batch.attempts):.1f} attempts a target"
    )
    if solved.all() and not outside:
        report.notes.append(stats)
        return
    text = stats
    if not solved.all():
        worst = int(np.argmax(np.where(solved, -1.0, position_errors + orientation_errors)))
        text += (
            f"; worst target: position error {position_errors[worst]:.3g} m, orientation "
            f"error {orientation_errors[worst]:.3g} rad after {batch.attempts[worst]} attempts, "
            f"target q = {np.round(q_targets[worst], 4).tolist()}"
        )
        pinned = [
            f"{j.get_name()} [{j.get_limits().lower:g}, {j.get_limits().upper:g}]"
            for j, c in zip(joints, continuous, strict=True)
            if c and j.get_limits() is not None and j.get_limits().lower == j.get_limits().upper
        ]
        if pinned:
            text += "; continuous joints whose URDF limits have zero width: " + ", ".join(pinned)
    if outside:
        text += "; solutions outside the limits of " + ", ".join(outside)
    report.fail("ik", text)


def check_robot(yarvel, pin, name, path, args):
    report = Report(name)
    start = time.perf_counter()
    rng = np.random.default_rng([args.seed, zlib.crc32(name.encode())])
    mimics, dangling = read_mimics(path)
    ref = robot = None
    ours = theirs = ""
    try:
        ref = Reference(pin, path, mimics, dangling, report)
    except Exception as error:  # noqa: BLE001 - any refusal is reported
        theirs = " ".join(str(error).split())
    if ref is not None and dangling and ref.mimic_refusal:
        # Pinocchio refuses these (its model without mimic joints, which serves for
        # the comparisons, would hide it).
        theirs = f"{ref.mimic_refusal}: mimic tags name joints that are not in the file: " + (
            ", ".join(f"{m} -> {p}" for m, p in dangling.items())
        )
    try:
        robot = yarvel.Robot.from_urdf_file(str(path))
    except (ValueError, RuntimeError) as error:
        ours = str(error)
    pinocchio_loads = ref is not None and not (dangling and ref.mimic_refusal)
    if robot is None or not pinocchio_loads:
        if robot is None and not pinocchio_loads:
            report.refused_by_both = True
            report.notes.append(f"refused by both: yarvel: {ours}; Pinocchio: {theirs}")
        elif robot is None:
            report.fail("load", f"yarvel refuses it ({ours}), Pinocchio loads it")
        else:
            report.fail("load", f"Pinocchio refuses it ({theirs}), yarvel loads it")
        if robot is None or ref is None:
            report.seconds = time.perf_counter() - start
            return report

    report.dof = robot.dof
    compare_joints(robot, ref, mimics, report)
    ends = chain_ends(robot, args.ends)
    report.chains = len(ends)
    values = sample_values(robot, mimics, rng, args.samples, yarvel)
    compare_kinematics(yarvel, robot, ref, ends, values, args.samples, args.tolerance, report)
    if mimics:
        report.notes.append("not hung from a floating base: it has mimic joints")
    else:
        compare_floating_base(
            yarvel, pin, path, robot, ends, min(args.samples, 3), args.tolerance, rng, report
        )
    if args.ik_targets > 0:
        for end in ik_chains(yarvel, robot, ends):
            check_ik(yarvel, robot, mimics, end, args.ik_targets, rng, args.max_attempts, report)
    report.seconds = time.perf_counter() - start
    return report


def read_known_failures(path):
    known = {}
    for number, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) != 2 or line[1] not in CHECKS:
            sys.exit(
                f"corpus_check: {path}:{number}: expected `ROBOT CHECK` with CHECK in {CHECKS}"
            )
        known.setdefault(line[0], set()).add(line[1])
    return known


def verdict(report, listed, check_stale):
    """A model's status against its known failures `listed`: "refused" (by both
    libraries), "FAIL" (a failure not listed, or with `check_stale` a listed one that
    no longer fails), "known" or "ok"; and those stale listed checks."""
    failing = {check for check, _ in report.problems}
    stale = listed - failing if check_stale else set()
    if report.refused_by_both:
        return "refused", stale
    if failing - listed or stale:
        return "FAIL", stale
    return ("known" if failing else "ok"), stale


def ik_summary(report):
    if not report.ik_chains:
        return "IK -"
    return f"IK {report.ik_solved}/{report.ik_targets} on {report.ik_chains} chains"


def parse_check_arguments(parser, per, compared, each):
    """The options every corpus check shares (samples and IK targets per `per`, the
    tolerance of what is `compared`, known failures, notes of `each` model), parsed,
    with the quick defaults filled in and --yarvel-site on the module path."""
    parser.add_argument("--quick", action="store_true", help="fewer samples and IK targets")
    parser.add_argument("--samples", type=int, help=f"configurations per {per} (20; quick 3)")
    parser.add_argument("--ik-targets", type=int, help="IK targets per chain (200; quick 20)")
    parser.add_argument("--max-attempts", type=int, default=200, help="IK attempt budget (200)")
    parser.add_argument("--tolerance", type=float, default=1e-12, help=f"{compared} (1e-12)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--known-failures", metavar="FILE", help="failures to expect")
    parser.add_argument("--yarvel-site", metavar="DIR", help="appended to the module path")
    parser.add_argument("-v", "--verbose", action="store_true", help=f"print notes of every {each}")
    args = parser.parse_args()
    if args.samples is None:
        args.samples = 3 if args.quick else 20
    if args.ik_targets is None:
        args.ik_targets = 20 if args.quick else 200
    if args.yarvel_site:
        sys.path.append(args.yarvel_site)
    return args


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--robots", nargs="+", metavar="NAME", help="only these (file stem or name)"
    )
    parser.add_argument("--ends", nargs="+", metavar="LINK", help="chains to these links only")
    args = parse_check_arguments(parser, "chain", "FK/Jacobian", "robot")

    import pinocchio as pin

    import yarvel

    yarvel.set_log_level("error")
    known = read_known_failures(args.known_failures) if args.known_failures else {}
    robots = corpus()
    unknown = sorted(set(known) - {name for name, _ in robots})
    if unknown:
        sys.exit(f"corpus_check: {args.known_failures} names robots not in the corpus: {unknown}")
    if args.robots:
        wanted = []
        for name in args.robots:
            found = [r for r in robots if name in (r[0], r[1].stem)]
            if not found:
                sys.exit(f"corpus_check: no robot named {name}")
            wanted += [r for r in found if r not in wanted]
        robots = wanted
    print(
        f"corpus: example-robot-data {importlib.metadata.version('example-robot-data')}, "
        f"{len(robots)} URDF files; Pinocchio {pin.__version__}; yarvel {yarvel.__version__} "
        f"from {pathlib.Path(yarvel.__file__).parent}"
    )
    print(
        f"  {args.samples} configurations per chain, tolerance {args.tolerance:g}; IK: "
        f"{args.ik_targets} targets per chain of {IK_MIN_DOF}+ DOF, "
        f"{args.max_attempts} attempts, no time budget"
    )

    start = time.perf_counter()
    failed, expected, refused = [], [], []
    fixtures_agree = check_joint_type_fixtures(yarvel, pin, args)
    for name, path in robots:
        report = check_robot(yarvel, pin, name, path, args)
        listed = known.get(name, set())
        check_stale = not args.quick and not args.ends
        status, stale = verdict(report, listed, check_stale)
        {"refused": refused, "FAIL": failed, "known": expected}.get(status, []).append(name)
        ik = ik_summary(report)
        print(
            f"{status:8s}{name:40s}{report.dof:4d} DOF {report.chains:3d} chains  "
            f"FK {report.fk_error:8.1e}  J {report.jacobian_error:8.1e}  {ik:28s}"
            f"{report.seconds:6.1f} s"
        )
        for check, text in report.problems:
            tag = "known" if check in listed else "FAIL"
            print(f"        {tag} {check}: {text}")
        for check in sorted(stale):
            print(
                f"        FAIL {check}: listed in {args.known_failures} but passes: remove it there"
            )
        if args.verbose or report.refused_by_both or status != "ok":
            for note in report.notes:
                print(f"        note: {note}")

    total = len(robots)
    ok = total - len(failed) - len(expected) - len(refused)
    print(
        f"corpus: {total} robots: {ok} ok, {len(refused)} refused by both"
        + (f" ({', '.join(refused)})" if refused else "")
        + f", {len(expected)} failing as listed"
        + (f" ({', '.join(expected)})" if expected else "")
        + f", {len(failed)} failing"
        + (f" ({', '.join(failed)})" if failed else "")
        + f"; {time.perf_counter() - start:.0f} s"
    )
    return 1 if failed or not fixtures_agree else 0


if __name__ == "__main__":
    sys.exit(main())
