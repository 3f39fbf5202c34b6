"""What the command writes: consoles, tables, JSON, progress bars and output files.

Output files are written to the path the user named, as yarvel._files writes
every file: through a temporary file beside it renamed at the end, so an
interrupted run leaves no half-written file; a symbolic link is followed, so the
file it points to is the one replaced; a FIFO or a device is written directly.
"-" or /dev/stdout is the command's standard output; a CSV table written there
ends with a comment line "# rows: N", so that a reader can tell a cut stream
from a whole one.
"""

import argparse
import contextlib
import json
import logging
import os
import sys

import numpy as np

import yarvel
from yarvel._files import atomic_write
from yarvel.cli._errors import EXIT_CODES_HELP, InputError

OUTPUT_WIDTH_WITHOUT_TERMINAL = 110


def rounded(values, digits=9):
    """Plain lists of floats for JSON, rounded so that 1e-17 noise prints as 0;
    NaN and infinities (which JSON lacks) become None."""
    array = np.round(np.asarray(values, dtype=float), digits) + 0.0
    if np.all(np.isfinite(array)):
        return array.tolist()
    return np.where(np.isfinite(array), array, None).tolist()


def finite_or_none(value):
    """JSON has no NaN or infinity; such a value is written as null."""
    value = float(value)
    return value if np.isfinite(value) else None


def fmt(value, digits=6):
    # Adding 0.0 turns the -0.0 of a rounded tiny negative into 0.0.
    return f"{round(float(value), digits) + 0.0:.{digits}f}"


def print_json(out, data):
    # allow_nan=False: a NaN that slipped through fails here instead of writing
    # "NaN", which JSON readers refuse.
    out.write(json.dumps(data, indent=2, allow_nan=False) + "\n")


def make_console(out):
    from rich.console import Console

    console = Console(file=out, highlight=False, soft_wrap=False)
    # rich ends the process with status 1 on a closed pipe; main() ends it with 141.
    console.on_broken_pipe = raise_broken_pipe
    if not console.is_terminal:
        # Redirected output is read in files and logs, not squeezed into 80 columns.
        console.width = OUTPUT_WIDTH_WITHOUT_TERMINAL
    return console


def raise_broken_pipe():
    raise BrokenPipeError()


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
    for name, row in zip(row_names, matrix, strict=True):
        table.add_row(name, *(fmt(value, digits) for value in row))
    return table


# rich measures every cell of a table (about 0.7 ms a row): beyond this many rows a
# table is printed as plain aligned columns, so that a robot of 10,000 links lists
# its joints in a fraction of a second instead of several.
RICH_TABLE_MAX_ROWS = 500


def print_rows(console, title, columns, rows, right=()):
    """A titled table of strings; `right` names the right-aligned columns."""
    if len(rows) <= RICH_TABLE_MAX_ROWS:
        from rich.table import Table

        table = Table()
        for column in columns:
            table.add_column(column, justify="right" if column in right else "left")
        for row in rows:
            table.add_row(*row)
        print_titled(console, title, table)
        return
    widths = [
        max([len(column)] + [len(row[i]) for row in rows]) for i, column in enumerate(columns)
    ]

    def line(cells):
        return "  ".join(
            cell.rjust(width) if column in right else cell.ljust(width)
            for cell, width, column in zip(cells, widths, columns, strict=True)
        ).rstrip()

    console.print(f"[bold]{title}[/]")
    text = [line(columns), "  ".join("-" * width for width in widths)] + [line(row) for row in rows]
    console.out("\n".join(text), highlight=False)


def progress_bar(total, description, rate_unit=None):
    """A rich progress bar on standard error, shown only there is a terminal; with
    `rate_unit` ("targets"), also the rate and the time left."""
    from rich.console import Console
    from rich.progress import (
        BarColumn,
        MofNCompleteColumn,
        Progress,
        ProgressColumn,
        TimeElapsedColumn,
        TimeRemainingColumn,
    )
    from rich.text import Text

    class RateColumn(ProgressColumn):
        def render(self, task):
            speed = task.finished_speed or task.speed
            return Text("" if speed is None else f"{speed:,.0f} {rate_unit}/s")

    console = Console(stderr=True)
    rate = [RateColumn(), TimeRemainingColumn()] if rate_unit else []
    return Progress(
        f"[progress.description]{description}",
        BarColumn(),
        MofNCompleteColumn(),
        TimeElapsedColumn(),
        *rate,
        console=console,
        transient=True,
        disable=not console.is_terminal,
    )


def add_json_argument(parser):
    parser.add_argument("--json", action="store_true", help="print JSON instead of tables")


def subcommand(subparsers, name, help_text, examples):
    return subparsers.add_parser(
        name,
        help=help_text,
        description=help_text,
        epilog="examples:\n"
        + "\n".join(f"  {line}" for line in examples)
        + "\n\n"
        + EXIT_CODES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )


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


class LogLineFormat(logging.Formatter):
    """A library record as the command's own warnings read: `yarvel: info: ...`."""

    def format(self, record):
        level = "trace" if record.levelno < logging.DEBUG else record.levelname.lower()
        return f"yarvel: {level}: {record.getMessage()}"


@contextlib.contextmanager
def library_log_on_stderr():
    """The library's log records (Python's logger "yarvel", at the level
    --log-level set) as lines on standard error, so that standard output holds
    the command's answer alone (JSON especially). Yields that output stream."""
    logger = logging.getLogger("yarvel")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(LogLineFormat())
    logger.addHandler(handler)
    propagates, logger.propagate = logger.propagate, False
    try:
        yield sys.stdout
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagates


# --- output files -----------------------------------------------------------------


STANDARD_OUTPUT_NAMES = ("-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1")


def check_output_path(name):
    """Fails, before any work is done, when `name` cannot be written: its folder is
    missing, or it is a folder."""
    name = str(name)
    if name in STANDARD_OUTPUT_NAMES:
        return
    real = os.path.realpath(name)
    if os.path.isdir(real):
        raise InputError(f"{name}: is a folder")
    folder = os.path.dirname(real) or "."
    if not os.path.isdir(folder):
        raise InputError(f"{name}: no such folder: {os.path.dirname(name) or folder}")


@contextlib.contextmanager
def open_output(name, mode="w", out=None):
    """A file object for the output `name`; see the module's note for what is
    written where. `out` is the command's standard output stream (for "-")."""
    name = str(name)
    binary = "b" in mode
    if name in STANDARD_OUTPUT_NAMES:
        stream = out if out is not None else sys.stdout
        stream.flush()
        yield stream.buffer if binary else stream
        (stream.buffer if binary else stream).flush()
        return
    with atomic_write(name, mode) as stream:
        yield stream


def is_standard_output(name):
    return str(name) in STANDARD_OUTPUT_NAMES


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


def write_solutions(path, joint_names, table, out=None):
    """Writes `table` (see solutions_table) as .npy, as .npz (its fields as arrays,
    with joint_names, so that it reads without the robot), or else as CSV with a header."""
    if str(path).lower().endswith(".npz"):
        with open_output(path, "wb", out) as stream:
            np.savez(
                stream,
                **{name: table[name] for name in table.dtype.names},
                joint_names=np.array(joint_names, dtype=str),
            )
        return
    if str(path).lower().endswith(".npy"):
        with open_output(path, "wb", out) as stream:
            np.save(stream, table, allow_pickle=False)
        return
    with open_output(path, "w", out) as stream:
        write_solutions_csv(stream, joint_names, table)
        end_streamed_csv(stream, path, len(table))


def end_streamed_csv(stream, path, rows):
    """The closing "# rows: N" line of a CSV table on standard output (see the module's notes)."""
    if is_standard_output(path):
        stream.write(f"# rows: {rows}\n")


def write_solutions_csv(stream, joint_names, table, block=65536):
    """The CSV rows of `table`, formatted a block at a time."""
    stream.write(
        ",".join(["row", "status", "position_error", "orientation_error", *joint_names]) + "\n"
    )
    for start in range(0, len(table), block):
        rows = table[start : start + block]
        lines = [
            ",".join(
                [
                    str(start + index),
                    "converged" if row["converged"] else "failed",
                    repr(float(row["position_error"])),
                    repr(float(row["orientation_error"])),
                    *(repr(float(value)) for value in row["q"]),
                ]
            )
            for index, row in enumerate(rows)
        ]
        stream.write("\n".join(lines) + "\n")
