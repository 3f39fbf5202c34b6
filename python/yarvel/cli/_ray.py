"""The --ray option of the subcommands that spread their targets over a Ray cluster."""

import contextlib

from yarvel import _ray_jobs
from yarvel.cli._errors import InputError, UsageError

# The collision checker holds coal's geometry, which cannot be pickled: it does
# not travel to Ray workers, so the two options are refused together.
RAY_WITHOUT_COLLISIONS = (
    "--collision-free cannot run on Ray: the collision checker does not "
    "travel to Ray workers; run without --ray (the local run uses every "
    "core)"
)


def add_ray_argument(parser):
    """The --ray [ADDRESS] option of the subcommands that spread their work."""
    parser.add_argument(
        "--ray",
        nargs="?",
        const="",
        default=None,
        metavar="ADDRESS",
        help="solve the targets in chunks on a Ray cluster: 'auto' joins the "
        "one running on this machine, HOST:PORT another's head, no "
        "address starts Ray here for the run (needs yarvel[ray]; not "
        "with --collision-free)",
    )


def check_ray_arguments(args):
    """Refuses, before any work, what --ray cannot do."""
    if args.ray is not None and getattr(args, "collision_free", False):
        raise UsageError(RAY_WITHOUT_COLLISIONS)


@contextlib.contextmanager
def standard_error_silenced():
    """File descriptor 2 on /dev/null for the block: Ray's C++ code writes there
    directly, past Python's streams and logging levels."""
    import os
    import sys

    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def make_token_quietly(ray):
    """Ray 2.61 starting on a machine without an authentication token makes one in
    ~/.ray/auth_token and says so in a C++ log line on standard error, before any
    log level applies; made here first, the command's standard error stays its own
    and the library's log says it at level info."""
    import logging

    try:
        from ray._private.authentication import authentication_token_setup as token_setup
        from ray._raylet import (
            AuthenticationMode,
            AuthenticationTokenLoader,
            get_authentication_mode,
        )

        if get_authentication_mode() != AuthenticationMode.TOKEN:
            return
        if AuthenticationTokenLoader.instance().has_token(ignore_auth_mode=True):
            return
        with standard_error_silenced():
            token_setup.ensure_token_if_auth_enabled(create_token_if_missing=True)
    except Exception:  # noqa: BLE001 - another Ray version: it speaks for itself
        return
    logging.getLogger("yarvel").info("Ray made an authentication token in ~/.ray/auth_token")


def pool_of(args):
    """The pool of --ray ADDRESS (a context manager that closes it), or a null
    context yielding None without --ray. A missing Ray or an unreachable cluster
    is an input error of the command."""
    if args.ray is None:
        return contextlib.nullcontext()
    check_ray_arguments(args)
    try:
        if not args.ray:  # Ray starts here for the run
            make_token_quietly(_ray_jobs.import_ray())
        return _ray_jobs.RayPool(args.ray or None)
    except ImportError as error:
        raise InputError(str(error)) from None
    except ConnectionError as error:
        raise InputError(f"--ray {args.ray}: {error}") from None
