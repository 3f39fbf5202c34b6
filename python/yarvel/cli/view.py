"""yarvel view: the robot live in a browser, with joint sliders and a handle the IK follows."""

import os
import sys
import time

from yarvel import _loading
from yarvel.cli._errors import InputError, UsageError
from yarvel.cli._output import make_console, subcommand
from yarvel.cli._robots import (
    add_chain_arguments,
    add_q_argument,
    add_robot_argument,
    joint_vector,
    open_chain,
    robot_of,
)

DEFAULT_PORT = 8080


def add_parser(subparsers):
    view = subcommand(
        subparsers,
        "view",
        "the robot in a browser: meshes, joint sliders, a handle the IK follows",
        [
            "yarvel view arm7",
            "yarvel view arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0",
            "yarvel view panda.urdf --end panda_hand --package-dir ~/ws/src",
        ],
    )
    add_robot_argument(view)
    add_chain_arguments(view, end_required=False)
    add_q_argument(view)
    view.add_argument(
        "--free-axis",
        choices=("x", "y", "z"),
        help="the rotation about this axis of the end link is free while dragging "
        "(a suction cup, a drill)",
    )
    view.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to listen on (default: 127.0.0.1, this machine only)",
    )
    view.add_argument(
        "--port",
        type=int,
        default=DEFAULT_PORT,
        help=f"port to listen on (default: {DEFAULT_PORT}; the next free one when "
        "taken, 0 for any)",
    )
    view.add_argument(
        "--allow-origin",
        action="append",
        default=[],
        metavar="ORIGIN",
        help="a web page origin besides the viewer's own address whose pages may "
        "connect, e.g. http://myhost:8080 (repeatable); others are refused",
    )
    view.set_defaults(run=run)


def robot_file(args):
    """The file the robot came from (for package look-ups and materials), or None."""
    if args.robot == "-":
        return None
    path = _loading.bundled_robot_path(args.robot) if not os.path.exists(args.robot) else None
    path = path or args.robot
    return os.fspath(path) if os.path.isfile(path) else None


def start_viewer(args, console):
    from yarvel import viewer

    try:
        viewer._server.import_viser()
    except viewer.ViewerMissingError as error:
        raise InputError(str(error)) from None
    if args.q is not None and not args.end:
        raise UsageError("--q needs --end (the chain the values belong to)")
    if not 0 <= args.port <= 65535:
        raise UsageError(f"--port must be between 0 and 65535, got {args.port}")
    for origin in args.allow_origin:
        if viewer._origins.normalized_origin(origin) is None:
            raise UsageError(
                f"--allow-origin: not an origin: '{origin}' (expected e.g. http://myhost:8080)"
            )
    robot = robot_of(args)
    end = args.end or viewer.default_end_link(robot, args.base)
    chain = open_chain(robot, end, args.base)
    q = joint_vector(args.q, chain) if args.q is not None else None
    if not viewer.is_loopback(args.host):
        sys.stderr.write(
            f"yarvel: warning: listening on {args.host}: anyone who can reach it "
            "can see the robot and move it\n"
        )
    path = robot_file(args)
    materials = viewer._shapes.robot_materials(path) if path else {}

    def listening(url):
        console.print(
            f"viewing {robot.get_name()} ({chain.get_base_link()} -> "
            f"{chain.get_end_link()}) at {url}  (Ctrl-C to stop)"
        )
        console.file.flush()

    return viewer.Viewer(
        robot,
        end,
        args.base,
        q,
        host=args.host,
        port=args.port,
        package_dirs=args.package_dir,
        urdf_path=path,
        free_axis=args.free_axis,
        materials=materials,
        on_listening=listening,
        allow_origins=args.allow_origin,
    )


def run(args, out):
    """Serves until Ctrl-C (exit status 0); a Ctrl-C while the viewer starts closes
    what has started and ends the command as interrupted (130)."""
    console = make_console(out)
    started = None
    try:
        started = start_viewer(args, console)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        if started is None:
            console.print("viewer stopped")
            raise
    finally:
        if started is not None:
            started.close()
    console.print("viewer stopped")
