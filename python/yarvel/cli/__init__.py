"""The ``yarvel`` command: ask a URDF robot questions from the shell.

Every subcommand builds on the yarvel package itself (the same URDF reader,
kinematics and solvers a Python user calls); this package only parses the
command line, chooses the objects and prints their answers. Each subcommand is
a module of its own with ``add_parser(subparsers)`` and ``run(args, out)``; the
pieces they share are the underscored modules (robots, target files, output,
errors).
"""

import argparse
import contextlib
import os
import sys

import yarvel
from yarvel.cli import (
    bench,
    check,
    collisions,
    demo,
    expand,
    fk,
    ik,
    info,
    jacobian,
    reach,
    sample,
    show,
    view,
)
from yarvel.cli._errors import (
    EXIT_CLOSED_PIPE,
    EXIT_CODES_HELP,
    EXIT_INPUT_ERROR,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_UNSOLVED,
    EXIT_USAGE,
    InputError,
    UnsolvedTargets,
    UsageError,
)
from yarvel.cli._output import library_log_on_stderr

LOG_LEVELS = ["trace", "debug", "info", "warning", "error", "critical", "off"]
SUBCOMMANDS = [
    info,
    fk,
    jacobian,
    ik,
    sample,
    bench,
    reach,
    show,
    view,
    demo,
    check,
    collisions,
    expand,
]


class YarvelArgumentParser(argparse.ArgumentParser):
    """argparse with one-line errors in the command's own format."""

    def error(self, message):
        raise UsageError(f"{message} (see '{self.prog} --help')")


def build_parser():
    parser = YarvelArgumentParser(
        prog="yarvel",
        description="Kinematics of URDF robot arms from the shell: inspect a robot (info), "
        "forward kinematics (fk), Jacobians (jacobian), inverse kinematics (ik), "
        "random reachable targets (sample), a benchmark (bench), reachability maps "
        "(reach), pictures (show), an interactive viewer (view), a demo (demo), "
        "self-collision checks (check), the pairs never checked (collisions) and the URDF "
        "of a xacro file (expand).",
        epilog="Run 'yarvel COMMAND --help' for the options and examples of a command.\n\n"
        + EXIT_CODES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"yarvel {yarvel.__version__}")
    parser.add_argument(
        "--log-level",
        choices=LOG_LEVELS,
        default=None,
        help="level of the library's log lines, written to standard error (default: warning)",
    )
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in SUBCOMMANDS:
        module.add_parser(subparsers)
    for subparser in subparsers.choices.values():
        add_shared_options(subparser)
    return parser


def add_shared_options(subparser):
    """Options every subcommand takes after its name as well as before it. Their
    default is to set nothing, so that a value given before the subcommand stands."""
    subparser.add_argument(
        "--log-level",
        choices=LOG_LEVELS,
        default=argparse.SUPPRESS,
        help="level of the library's log lines, written to standard error (default: warning)",
    )


def fail(message, code):
    sys.stderr.write(f"yarvel: error: {message}\n")
    return code


def closed_pipe():
    """The reader of standard output went away (`yarvel info arm7 | head -1`): end
    quietly with the status of a process killed by SIGPIPE, as other tools do.
    Whatever is still buffered for the pipe is dropped, so that Python's own flush
    at exit has nothing to fail on."""
    with contextlib.suppress(OSError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    return EXIT_CLOSED_PIPE


def main(argv=None):
    """Runs the command; returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except UsageError as error:
        return fail(error, EXIT_USAGE)
    yarvel.set_log_level(args.log_level or "warning")
    try:
        with library_log_on_stderr() as out:
            args.run(args, out)
            out.flush()  # here, so that a closed pipe is met inside the try
    except BrokenPipeError:
        return closed_pipe()
    except UsageError as error:
        return fail(error, EXIT_USAGE)
    except UnsolvedTargets:
        return EXIT_UNSOLVED
    except InputError as error:
        return fail(error, EXIT_INPUT_ERROR)
    except (ValueError, RuntimeError) as error:  # the library's own messages
        return fail(error, EXIT_INPUT_ERROR)
    except OSError as error:
        detail = f"{error.strerror}: {error.filename}" if error.filename else str(error)
        return fail(detail, EXIT_INPUT_ERROR)
    except KeyboardInterrupt:
        return fail("interrupted", EXIT_INTERRUPTED)
    except Exception as error:  # noqa: BLE001 - never a traceback on the command line
        if args.log_level in ("trace", "debug"):
            raise
        return fail(
            f"internal error ({type(error).__name__}: {error}); "
            "run with --log-level debug for the traceback",
            EXIT_INPUT_ERROR,
        )
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
