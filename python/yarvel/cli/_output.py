"""What the command writes: consoles, tables, JSON, progress bars and output files.

Solutions go out as CSV or ``.npy``, always through a temporary file renamed at
the end, so an interrupted run leaves no half-written file.
"""

import argparse
import contextlib
import csv
import json
import os
import pathlib
import sys
import tempfile

import numpy as np

import yarvel
from yarvel.cli._errors import EXIT_CODES_HELP

OUTPUT_WIDTH_WITHOUT_TERMINAL = 110


def rounded(values, digits=9):
    """Plain lists of floats for JSON, rounded so that 1e-17 noise prints as 0."""
    array = np.round(np.asarray(values, dtype=float), digits) + 0.0
    return array.tolist()


def finite_or_none(value):
    """JSON has no NaN or infinity; such a value is written as null."""
    value = float(value)
    return value if np.isfinite(value) else None


def fmt(value, digits=6):
    # Adding 0.0 turns the -0.0 of a rounded tiny negative into 0.0.
    return f"{round(float(value), digits) + 0.0:.{digits}f}"


def print_json(out, data):
    out.write(json.dumps(data, indent=2) + "\n")


def make_console(out):
    from rich.console import Console

    console = Console(file=out, highlight=False, soft_wrap=False)
    if not console.is_terminal:
        # Redirected output is read in files and logs, not squeezed into 80 columns.
        console.width = OUTPUT_WIDTH_WITHOUT_TERMINAL
    return console


def print_titled(console, title, table):
    """A table under a title line of its own: rich would wrap a title to the table's width."""
    console.print(f"[bold]{title}[/]")
    console.print(table)


def matrix_table(matrix, row_names, column_names, digits=6):
    from rich.table import Table

    table = Table(show_edge=False, pad_edge=False)
    table.add_column("")
    for name in column_names:
        table.add_column(name, justify="right")
    for name, row in zip(row_names, matrix):
        table.add_row(name, *(fmt(value, digits) for value in row))
    return table


def progress_bar(total, description):
    """A rich progress bar on standard error, shown only there is a terminal."""
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TimeElapsedColumn

    console = Console(stderr=True)
    return Progress(
        f"[progress.description]{description}",
        BarColumn(),
        MofNCompleteColumn(),
        TimeElapsedColumn(),
        console=console,
        transient=True,
        disable=not console.is_terminal,
    )


def add_json_argument(parser):
    parser.add_argument("--json", action="store_true", help="print JSON instead of tables")


def subcommand(subparsers, name, help_text, examples):
    return subparsers.add_parser(
        name, help=help_text, description=help_text,
        epilog="examples:\n" + "\n".join(f"  {line}" for line in examples) + "\n\n" + EXIT_CODES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )  # fmt: skip


# --- the library's log lines ----------------------------------------------------------


@contextlib.contextmanager
def library_warnings_muted(args):
    """Solvers may log a warning per failed solve; the summaries report failures,
    so on the default level such lines are held back while solving."""
    if args.log_level is not None:
        yield
        return
    previous = yarvel.get_log_level()
    yarvel.set_log_level("error")
    try:
        yield
    finally:
        yarvel.set_log_level(previous)


@contextlib.contextmanager
def library_log_on_stderr():
    """The library logs to file descriptor 1; the command's output should be clean
    (JSON especially). Descriptor 1 is pointed at standard error while the command
    runs, and the command writes to a stream on the original standard output."""
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(2, 1)
    out = os.fdopen(os.dup(saved), "w", encoding=sys.stdout.encoding or "utf-8",
                    errors="replace", closefd=True)  # fmt: skip
    original_stdout = sys.stdout
    sys.stdout = out
    try:
        yield out
    finally:
        with contextlib.suppress(OSError, ValueError):
            out.flush()
        sys.stdout = original_stdout
        os.dup2(saved, 1)
        os.close(saved)
        with contextlib.suppress(OSError, ValueError):
            out.close()


# --- output files -----------------------------------------------------------------


@contextlib.contextmanager
def atomic_output(path, mode="w"):
    """A file object whose contents replace `path` only when the block succeeds."""
    path = pathlib.Path(path)
    directory = path.parent if str(path.parent) else pathlib.Path(".")
    descriptor, temporary = tempfile.mkstemp(prefix=f".{path.name}.", dir=directory)
    try:
        with os.fdopen(descriptor, mode, **({"newline": ""} if "b" not in mode else {})) as stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def solutions_table(joint_names, solutions, converged, position_errors, orientation_errors):
    """A structured array: one row per target with its status and errors."""
    dtype = [
        ("converged", bool),
        ("position_error", float),
        ("orientation_error", float),
        ("q", float, (len(joint_names),)),
    ]
    table = np.zeros(len(solutions), dtype=dtype)
    table["converged"] = converged
    table["position_error"] = position_errors
    table["orientation_error"] = orientation_errors
    table["q"] = solutions
    return table


def write_solutions(path, joint_names, table):
    """Writes `table` (see solutions_table) as .npy, or else as CSV with a header."""
    if pathlib.Path(path).suffix.lower() == ".npy":
        with atomic_output(path, "wb") as stream:
            np.save(stream, table, allow_pickle=False)
        return
    with atomic_output(path) as stream:
        writer = csv.writer(stream)
        writer.writerow(["row", "status", "position_error", "orientation_error", *joint_names])
        for index, row in enumerate(table):
            writer.writerow(
                [
                    index,
                    "converged" if row["converged"] else "failed",
                    repr(float(row["position_error"])),
                    repr(float(row["orientation_error"])),
                    *(repr(float(value)) for value in row["q"]),
                ]
            )
