"""yarvel's MJCF reader against MuJoCo itself on a corpus of real MJCF models.

Every robot and gripper model of the robosuite wheel (its XML files and meshes,
unpacked from the wheel alone: robosuite is never installed or imported) and the
test models of the `mujoco` wheel are loaded by yarvel and by MuJoCo (`mujoco`,
the reference: nothing of it is used but its answers):

- loading: both load it, or both refuse it (the reasons are printed);
- joints: every hinge and slide joint of MuJoCo is a yarvel joint of the same
  name (generated names "joint_<id>" for unnamed ones), of the matching kind
  (limited hinge = revolute, unlimited = continuous, slide = prismatic, free =
  floating), with the same range in radians or metres;
- fk: the pose of every body equals MuJoCo's `mj_kinematics` xpos/xquat to
  --tolerance at random configurations within the ranges (unlimited hinges in
  [-pi, pi], unlimited slides in [-1, 1]); free joints stay at their rest pose
  (identity in yarvel, the body's written pose in MuJoCo);
- ik: on every chain of 6 or more DOF, as scripts/corpus_check.py checks it.

Known failures are listed as in scripts/corpus_check.py (`MODEL CHECK  # why`).

    bash scripts/mjcf_corpus_check.sh
    bash scripts/mjcf_corpus_check.sh --quick --robots panda sawyer
"""

import argparse
import pathlib
import sys
import time
import zipfile
import zlib

import numpy as np
from corpus_check import (
    Report,
    check_ik,
    ik_chains,
    ik_summary,
    joint_range,
    parse_check_arguments,
    read_known_failures,
    verdict,
)

ROBOSUITE = "robosuite-1.5.1-py3-none-any.whl"
ASSETS = "robosuite/models/assets/"


def unpacked_models(wheels):
    """(name, path) of each robot and gripper model of the robosuite wheel in
    `wheels`, unpacked next to it once."""
    wheel = wheels / ROBOSUITE
    target = wheels / "robosuite-assets"
    if not (target / ".done").exists():
        with zipfile.ZipFile(wheel) as archive:
            members = [
                m
                for m in archive.namelist()
                if m.startswith(ASSETS + "robots/") or m.startswith(ASSETS + "grippers/")
            ]
            archive.extractall(target, members)
        (target / ".done").write_text("")
    root = target / ASSETS
    robots = sorted(root.glob("robots/*/robot.xml"))
    grippers = sorted(root.glob("grippers/*.xml"))
    return [(p.parent.name, p) for p in robots] + [(p.stem, p) for p in grippers]


def mujoco_test_models(mujoco):
    folder = pathlib.Path(mujoco.__file__).parent / "testdata"
    return [(f"mujoco-{p.stem}", p) for p in sorted(folder.glob("*.xml"))]


def body_name(mujoco, model, body):
    name = mujoco.mj_id2name(model, mujoco.mjtObj.mjOBJ_BODY, body)
    return name if name else ("world" if body == 0 else f"body_{body}")


def joint_name(mujoco, model, joint):
    name = mujoco.mj_id2name(model, mujoco.mjtObj.mjOBJ_JOINT, joint)
    return name if name else f"joint_{joint}"


def compare_joints(yarvel, mujoco, model, robot, report):
    kinds = {
        int(mujoco.mjtJoint.mjJNT_FREE): "free",
        int(mujoco.mjtJoint.mjJNT_BALL): "ball",
        int(mujoco.mjtJoint.mjJNT_SLIDE): "slide",
        int(mujoco.mjtJoint.mjJNT_HINGE): "hinge",
    }
    for j in range(model.njnt):
        name = joint_name(mujoco, model, j)
        joint = robot.get_joint(name)
        kind = kinds[int(model.jnt_type[j])]
        if joint is None:
            report.fail("joints", f"MuJoCo's {kind} joint {name} is missing")
            continue
        limited = bool(model.jnt_limited[j])
        expected = {
            "free": yarvel.JointType.Floating,
            "slide": yarvel.JointType.Prismatic,
            "hinge": yarvel.JointType.Revolute if limited else yarvel.JointType.Continuous,
        }.get(kind)
        if joint.get_type() != expected:
            report.fail("joints", f"{name}: yarvel {joint.get_type()}, MuJoCo {kind}")
        limits = joint.get_limits()
        if kind in ("hinge", "slide") and limited:
            lower, upper = model.jnt_range[j]
            if (
                limits is None
                or abs(limits.lower - lower) > 1e-12
                or abs(limits.upper - upper) > 1e-12
            ):
                got = None if limits is None else (limits.lower, limits.upper)
                report.fail("joints", f"{name}: range {got}, MuJoCo ({lower}, {upper})")
        elif kind in ("hinge", "slide") and limits is not None:
            report.fail("joints", f"{name}: limited in yarvel, not in MuJoCo")


def sample(mujoco, model, robot, rng, n, yarvel):
    """Joint name -> n values for MuJoCo's hinges and slides (mimic joints follow
    the joint they mimic), in MuJoCo's ranges."""
    values = {}
    for j in range(model.njnt):
        if int(model.jnt_type[j]) not in (mujoco.mjtJoint.mjJNT_HINGE, mujoco.mjtJoint.mjJNT_SLIDE):
            continue
        joint = robot.get_joint(joint_name(mujoco, model, j))
        if joint is None or joint.get_mimic() is not None:
            continue
        lower, upper = joint_range(joint, yarvel)
        values[joint.get_name()] = rng.uniform(lower, upper, n)
    for joint in robot.get_actuated_joints():
        mimic = joint.get_mimic()
        if mimic is not None and mimic.joint in values:
            values[joint.get_name()] = mimic.multiplier * values[mimic.joint] + mimic.offset
    return values


def chain_values(yarvel, fk, values, i):
    """The chain's joint vector for sample i: a floating or planar joint at its rest
    pose, whether it takes one entry or one per coordinate."""
    joints = fk.get_chain().get_joints()
    spread = fk.get_num_joints() > len(joints)
    widths = {yarvel.JointType.Floating: 6, yarvel.JointType.Planar: 3} if spread else {}
    q = []
    for joint in joints:
        name = joint.get_name()
        width = widths.get(joint.get_type(), 1)
        q += [values[name][i] if name in values and width == 1 else 0.0] * width
    return np.array(q)


def compare_fk(yarvel, mujoco, model, robot, values, n, tolerance, report):
    data = mujoco.MjData(model)
    chains = {}
    for b in range(1, model.nbody):
        name = body_name(mujoco, model, b)
        if robot.get_link(name) is None:
            report.fail("fk", f"body {name} is no link")
            continue
        chains[b] = yarvel.ForwardKinematics(robot, name, "world")
    worst, where = 0.0, ""
    for i in range(n):
        qpos = model.qpos0.copy()
        for j in range(model.njnt):
            name = joint_name(mujoco, model, j)
            if name in values:
                qpos[model.jnt_qposadr[j]] = values[name][i]
        data.qpos[:] = qpos
        mujoco.mj_kinematics(model, data)
        for b, fk in chains.items():
            pose = fk.compute(chain_values(yarvel, fk, values, i)).as_matrix()
            rotation = np.empty(9)
            mujoco.mju_quat2Mat(rotation, data.xquat[b])
            error = max(
                np.abs(pose[:3, 3] - data.xpos[b]).max(),
                np.abs(pose[:3, :3] - rotation.reshape(3, 3)).max(),
            )
            if error > worst:
                worst, where = error, body_name(mujoco, model, b)
    report.fk_error = worst
    if worst > tolerance:
        report.fail("fk", f"largest difference {worst:.3g} at body {where}")


def reference_model(mujoco, path, report):
    """MuJoCo's model of the file. A file whose meshes MuJoCo finds too thin for
    solid mass properties is compiled with shell inertia instead, which changes
    masses only, never the kinematics compared here."""
    try:
        return mujoco.MjModel.from_xml_path(str(path))
    except ValueError as error:
        if "mesh volume is too small" not in str(error):
            raise
    editable = mujoco.MjSpec.from_file(str(path))
    for mesh in editable.meshes:
        mesh.inertia = mujoco.mjtMeshInertia.mjMESH_INERTIA_SHELL
    report.notes.append("MuJoCo compiles it with shell mesh inertia (thin meshes)")
    return editable.compile()


def check_model(yarvel, mujoco, name, path, args):
    report = Report(name)
    start = time.perf_counter()
    rng = np.random.default_rng([args.seed, zlib.crc32(name.encode())])
    model = robot = None
    ours = theirs = ""
    try:
        model = reference_model(mujoco, path, report)
    except Exception as error:  # noqa: BLE001 - any refusal is reported
        theirs = " ".join(str(error).split())
    try:
        robot = yarvel.Robot.from_mjcf_file(str(path))
    except (ValueError, RuntimeError) as error:
        ours = str(error)
    if robot is None or model is None:
        if robot is None and model is None:
            report.refused_by_both = True
            report.notes.append(f"refused by both: yarvel: {ours}; MuJoCo: {theirs}")
        elif robot is None:
            report.fail("load", f"yarvel refuses it ({ours}), MuJoCo loads it")
        else:
            report.fail("load", f"MuJoCo refuses it ({theirs}), yarvel loads it")
        report.seconds = time.perf_counter() - start
        return report

    report.dof = robot.dof
    compare_joints(yarvel, mujoco, model, robot, report)
    values = sample(mujoco, model, robot, rng, args.samples, yarvel)
    compare_fk(yarvel, mujoco, model, robot, values, args.samples, args.tolerance, report)
    ends = [
        link.get_name() for link in robot.get_links() if not robot.get_child_joints(link.get_name())
    ]
    report.chains = len(ends)
    if args.ik_targets > 0:
        for end in ik_chains(yarvel, robot, ends):
            check_ik(yarvel, robot, {}, end, args.ik_targets, rng, args.max_attempts, report)
    report.seconds = time.perf_counter() - start
    return report


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--wheels", required=True, type=pathlib.Path, help="holds " + ROBOSUITE)
    parser.add_argument("--robots", nargs="+", metavar="NAME", help="only these models")
    args = parse_check_arguments(parser, "model", "FK", "model")

    import mujoco

    import yarvel

    yarvel.set_log_level("error")
    known = read_known_failures(args.known_failures) if args.known_failures else {}
    models = unpacked_models(args.wheels) + mujoco_test_models(mujoco)
    unknown = sorted(set(known) - {name for name, _ in models})
    if unknown:
        sys.exit(
            f"mjcf_corpus_check: {args.known_failures} names models not in the corpus: {unknown}"
        )
    if args.robots:
        models = [m for m in models if m[0] in args.robots]
    print(
        f"corpus: {ROBOSUITE} and the mujoco wheel's test models, {len(models)} MJCF files; "
        f"MuJoCo {mujoco.__version__}; yarvel {yarvel.__version__}"
    )
    print(
        f"  {args.samples} configurations per model, tolerance {args.tolerance:g}; IK: "
        f"{args.ik_targets} targets per chain of 6+ DOF, {args.max_attempts} attempts"
    )
    start = time.perf_counter()
    failed, expected, refused = [], [], []
    for name, path in models:
        report = check_model(yarvel, mujoco, name, path, args)
        listed = known.get(name, set())
        check_stale = not args.quick
        status, stale = verdict(report, listed, check_stale)
        {"refused": refused, "FAIL": failed, "known": expected}.get(status, []).append(name)
        ik = ik_summary(report)
        print(
            f"{status:8s}{name:28s}{report.dof:4d} DOF  FK {report.fk_error:8.1e}  {ik:28s}"
            f"{report.seconds:6.1f} s"
        )
        for check, text in report.problems:
            print(f"        {'known' if check in listed else 'FAIL'} {check}: {text}")
        for check in sorted(stale):
            print(
                f"        FAIL {check}: listed in {args.known_failures} but passes: remove it there"
            )
        if args.verbose or report.refused_by_both or status != "ok":
            for note in report.notes:
                print(f"        note: {note}")
    total = len(models)
    print(
        f"corpus: {total} models: {total - len(failed) - len(expected) - len(refused)} ok, "
        f"{len(refused)} refused by both, {len(expected)} failing as listed"
        + (f" ({', '.join(expected)})" if expected else "")
        + f", {len(failed)} failing"
        + (f" ({', '.join(failed)})" if failed else "")
        + f"; {time.perf_counter() - start:.0f} s"
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
