"""yarvel expand: the URDF a xacro file expands to."""

import os

from yarvel import _xacro
from yarvel.cli._errors import InputError
from yarvel.cli._output import check_output_path, open_output, subcommand
from yarvel.cli._robots import add_xacro_arguments, check_package_dirs, xacro_errors_as_input_errors


def add_parser(subparsers):
    expand = subcommand(
        subparsers,
        "expand",
        "the URDF a xacro file expands to",
        [
            "yarvel expand arm.urdf.xacro > arm.urdf",
            "yarvel expand arm.urdf.xacro --arg length=0.8 --package-dir ws/src -o arm.urdf",
            "yarvel info arm.urdf.xacro --args    (the arguments it declares)",
            "",
            "A xacro file is a program that can run commands: expand only files",
            "you trust.",
        ],
    )
    expand.add_argument("file", metavar="FILE", help="the xacro file")
    add_xacro_arguments(expand)
    expand.add_argument(
        "-o",
        "--out",
        metavar="FILE",
        default="-",
        help="write the URDF here (default '-': standard output); the file is "
        "replaced only once the expansion succeeded",
    )
    expand.set_defaults(run=run)


def run(args, out):
    if not os.path.isfile(args.file):
        raise InputError(f"no such file: {args.file}")
    check_package_dirs(args.package_dir)
    check_output_path(args.out)
    with xacro_errors_as_input_errors():
        text = _xacro.expand_xacro_file(
            args.file, dict(args.xacro_args or []), args.package_dir or None
        )
    with open_output(args.out, out=out) as stream:
        stream.write(text + "\n")
