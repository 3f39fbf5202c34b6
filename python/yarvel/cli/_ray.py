"""The --ray option of the subcommands that spread their targets over a Ray cluster."""

import contextlib

from yarvel import _ray_jobs
from yarvel.cli._errors import InputError, UsageError

# The collision checker holds coal's geometry, which cannot be pickled: it does
# not travel to Ray workers, so the two options are refused together.
RAY_WITHOUT_COLLISIONS = ("--collision-free cannot run on Ray: the collision checker does not "
                          "travel to Ray workers; run without --ray (the local run uses every "
                          "core)")  # fmt: skip


def add_ray_argument(parser):
    """The --ray [ADDRESS] option of the subcommands that spread their work."""
    parser.add_argument("--ray", nargs="?", const="", default=None, metavar="ADDRESS",
                        help="solve the targets in chunks on a Ray cluster: 'auto' joins the "
                             "one running on this machine, HOST:PORT another's head, no "
                             "address starts Ray here for the run (needs yarvel[ray]; not "
                             "with --collision-free)")  # fmt: skip


def check_ray_arguments(args):
    """Refuses, before any work, what --ray cannot do."""
    if args.ray is not None and getattr(args, "collision_free", False):
        raise UsageError(RAY_WITHOUT_COLLISIONS)


def pool_of(args):
    """The pool of --ray ADDRESS (a context manager that closes it), or a null
    context yielding None without --ray. A missing Ray or an unreachable cluster
    is an input error of the command."""
    if args.ray is None:
        return contextlib.nullcontext()
    check_ray_arguments(args)
    try:
        return _ray_jobs.RayPool(args.ray or None)
    except ImportError as error:
        raise InputError(str(error)) from None
    except ConnectionError as error:
        raise InputError(f"--ray {args.ray}: {error}") from None
