"""Target poses (and per-target joint guesses) of the command line, read from files.

Targets come as text (one pose a row, as x y z roll pitch yaw, x y z qx qy qz qw,
or the 16 entries of the 4x4 matrix row by row; with position-only solving also
x y z) or as a NumPy ``.npy`` array of shape (N, 4, 4). Text rows may be
separated by commas, spaces or tabs alike, so NumPy's savetxt output reads as
CSV does; lines starting with # are comments, and a first line without any
number is a header. "-" is standard input; pipes, /dev/fd/N and FIFOs are read
as streams.

Rows are parsed straight into arrays a block at a time, so a million targets
cost about their (N, 4, 4) array and no Python object per row.
"""

import io
import os
import re
import stat
import sys

import numpy as np

import _yarvel
from yarvel.cli._errors import InputError

# A text line longer than this is no pose row (a file of zeros or one without
# line breaks); reading stops there instead of holding it in memory.
MAX_LINE_BYTES = 64 * 1024
BLOCK_ROWS = 65536  # rows parsed into one block of the result
NPY_MAGIC = b"\x93NUMPY"

ROW_KINDS = "6 (x y z roll pitch yaw), 7 (x y z qx qy qz qw) or 16 (4x4 matrix)"


def pose_matrix_from_rpy(values):
    if not np.all(np.isfinite(values)):
        raise ValueError("the pose has a non-finite value")
    position, rpy = np.asarray(values[:3], float), np.asarray(values[3:], float)
    return _yarvel.Transform.from_position_rpy(position, rpy).as_matrix()


def pose_matrix_from_quaternion(values):
    """x y z qx qy qz qw (the scalar part last, as the library's quaternions)."""
    quaternion = np.asarray(values[3:], float)
    if not np.all(np.isfinite(quaternion)) or np.linalg.norm(quaternion) < 1e-9:
        raise ValueError("the quaternion must be finite and non-zero")
    return _yarvel.Transform.from_position_quaternion(
        np.asarray(values[:3], float), quaternion
    ).as_matrix()


def pose_matrix_from_position(values):
    """A position-only target: the rotation block is the identity and not solved for."""
    matrix = np.eye(4)
    matrix[:3, 3] = values
    return matrix


def checked_pose_matrix(matrix):
    """`matrix` (4x4) once it has passed Transform.from_matrix's checks."""
    return _yarvel.Transform.from_matrix(np.ascontiguousarray(matrix, float)).as_matrix()


# Number of values in a row -> its reader.
ROW_READERS = {
    6: pose_matrix_from_rpy,
    7: pose_matrix_from_quaternion,
    16: lambda values: checked_pose_matrix(np.reshape(values, (4, 4))),
}


def available_memory():
    """Bytes of memory the system can still give, or None when unknown."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def open_input(name, what="targets"):
    """A binary stream of the file `name` ("-": standard input), with one-line errors
    for what cannot be read: a missing file, a folder, a file larger than memory."""
    if name == "-":
        return sys.stdin.buffer, False
    try:
        info = os.stat(name)
    except FileNotFoundError:
        raise InputError(f"no such file: {name}") from None
    if stat.S_ISDIR(info.st_mode):
        raise InputError(f"not a file: {name} is a folder")
    if stat.S_ISREG(info.st_mode):
        memory = available_memory()
        # The parsed array takes about as much as the text it came from, so a file
        # larger than the free memory cannot be solved here in any case.
        if memory is not None and info.st_size > memory:
            raise InputError(
                f"{name}: {info.st_size / 2**30:.1f} GiB of {what}, more than "
                f"the {memory / 2**30:.1f} GiB of free memory; split the file"
            )
    return open(name, "rb"), True  # noqa: SIM115 - closed by the caller


def is_npy(name, stream):
    if name != "-" and name.lower().endswith(".npy"):
        return True
    peek = getattr(stream, "peek", None)
    return peek is not None and peek(len(NPY_MAGIC))[: len(NPY_MAGIC)] == NPY_MAGIC


# A number as a CSV cell writes it: Python's float() also takes "1_000", "nan",
# "infinity" and digits of other scripts, none of which a pose or joint file means.
NUMBER = r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
NUMBER_ROW = re.compile(rf"{NUMBER}(?:[\s,]+{NUMBER})*")
NUMBER_CELL = re.compile(NUMBER)


def text_rows(name, stream, header=None):
    """(line number, values) of every number row; a header first line and comment
    lines are skipped (the header's cells are appended to `header`, if given), any
    other line that is not finite decimal numbers is an error naming its line."""
    first_content = True
    for line_number, raw in enumerate(iter(lambda: stream.readline(MAX_LINE_BYTES + 1), b""), 1):
        if len(raw) > MAX_LINE_BYTES and not raw.endswith(b"\n"):
            raise InputError(
                f"{name}:{line_number}: a line longer than {MAX_LINE_BYTES} bytes; "
                "not a targets file"
            )
        try:
            line = raw.decode("utf-8-sig" if line_number == 1 else "utf-8")
        except UnicodeDecodeError:
            raise InputError(f"{name}:{line_number}: not text; use .npy for NumPy arrays") from None
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        cells = line.replace(",", " ").split()
        try:
            values = [float(cell) for cell in cells]
            # What float() takes beyond plain decimals has an underscore, an "n" (nan,
            # inf, infinity) or a digit outside ASCII: only such lines need the pattern.
            strict = not ("_" in line or "n" in line or "N" in line or not line.isascii())
        except ValueError:
            values, strict = None, False
        if not strict and not NUMBER_ROW.fullmatch(line):
            if first_content and not any(NUMBER_CELL.fullmatch(cell) for cell in cells):
                first_content = False
                if header is not None:
                    header.extend(cells)
                continue  # a header: names of columns, not a single number among them
            bad = next(cell for cell in cells if not NUMBER_CELL.fullmatch(cell))
            raise InputError(
                f"{name}:{line_number}: not a row of numbers ('{bad}' is not a "
                "finite decimal number)"
            )
        first_content = False
        yield line_number, values


# Headers that name a pose's columns; the columns after them (the joint values of
# `yarvel sample`, for one) are no part of the target.
# fmt: off
POSE_HEADERS = (("x", "y", "z", "qx", "qy", "qz", "qw"), ("x", "y", "z", "roll", "pitch", "yaw"),
                ("x", "y", "z"))
# fmt: on


def pose_columns_of(header, readers):
    """The number of pose values a row holds under `header`: that of the pose columns
    it starts with, else its own length when that is a row kind, else None."""
    names = tuple(cell.lower() for cell in header)
    for columns in POSE_HEADERS:
        if names[: len(columns)] == columns and len(columns) in readers:
            return len(columns)
    return len(header) if len(header) in readers else None


def read_text_targets(name, stream, position_only):
    readers = dict(ROW_READERS)
    kinds = ROW_KINDS
    if position_only:
        readers[3] = pose_matrix_from_position
        kinds = "3 (x y z), " + ROW_KINDS
    blocks, block, count = [], np.empty((BLOCK_ROWS, 4, 4)), 0
    header = []
    width = None  # every row is of one kind: the header's, or else the first row's
    pose_width = None  # the pose's values at the start of each row (a header may name more)
    for line_number, values in text_rows(name, stream, header):
        if width is None:
            pose_width = pose_columns_of(header, readers)
            width = len(header) if pose_width is not None else len(values)
            pose_width = pose_width or len(values)
        if len(values) != width:
            source = "the header names" if len(header) == width else "the rows before it have"
            raise InputError(
                f"{name}:{line_number}: {len(values)} values, but {source} {width}; "
                "the rows of a file are all of one kind"
            )
        values = values[:pose_width]
        reader = readers.get(len(values))
        if reader is None:
            raise InputError(f"{name}:{line_number}: {len(values)} values; a pose row has {kinds}")
        try:
            block[count] = reader(values)
        except ValueError as error:
            raise InputError(f"{name}:{line_number}: {error}") from None
        count += 1
        if count == BLOCK_ROWS:
            blocks.append(block)
            block, count = np.empty((BLOCK_ROWS, 4, 4)), 0
    blocks.append(block[:count])
    poses = blocks[0] if len(blocks) == 1 else np.concatenate(blocks)
    if len(poses) == 0:
        raise InputError(f"{name}: no target poses in the file")
    return np.ascontiguousarray(poses)


def npy_header(name, stream):
    """(shape, dtype, bytes after the header) of a .npy stream, which is left where
    it was: checked before NumPy reads the array, so that a damaged file or one
    whose header promises more than it holds is refused without allocating."""
    start = stream.tell()
    try:
        version = np.lib.format.read_magic(stream)
        read_header = {
            (1, 0): np.lib.format.read_array_header_1_0,
            (2, 0): np.lib.format.read_array_header_2_0,
        }.get(version)
        if read_header is None:
            raise ValueError(f"unsupported .npy version {version[0]}.{version[1]}")
        shape, _, dtype = read_header(stream)
        data_start = stream.tell()
        stream.seek(0, io.SEEK_END)
        available = stream.tell() - data_start
    except Exception as error:  # noqa: BLE001 - NumPy's header parser raises many kinds
        raise InputError(
            f"{name}: not a NumPy array file ({type(error).__name__}: {error})"
        ) from None
    finally:
        stream.seek(start)
    return shape, dtype, available


def load_npy(name, stream, seekable):
    """The array of a .npy file or stream; refuses what is not a real-valued number
    array, and a header that promises more data than the file holds."""
    if not seekable:
        stream = io.BytesIO(stream.read())
    shape, dtype, available = npy_header(name, stream)
    if dtype.hasobject:
        raise InputError(f"{name}: expected numbers, got dtype {dtype}")
    needed = int(np.prod(shape, dtype=object)) * dtype.itemsize
    if needed > available:
        raise InputError(
            f"{name}: the header promises an array of shape {shape} ({needed:,} "
            f"bytes) but the file holds {available:,}: truncated or damaged"
        )
    try:
        array = np.load(stream, allow_pickle=False)
    except Exception as error:  # noqa: BLE001 - as above
        raise InputError(
            f"{name}: not a NumPy array file ({type(error).__name__}: {error})"
        ) from None
    if np.iscomplexobj(array):
        raise InputError(f"{name}: complex values (dtype {array.dtype}); poses are real")
    if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise InputError(f"{name}: expected numbers, got dtype {array.dtype}")
    return array


def npz_poses(name, stream):
    """The `poses` array of an .npz (what `yarvel sample` and `fk --q-file` write), as a
    .npy stream of its own."""
    import zipfile

    try:
        with zipfile.ZipFile(io.BytesIO(stream.read())) as archive:
            return io.BytesIO(archive.read("poses.npy"))
    except KeyError:
        raise InputError(f"{name}: no 'poses' array in the file") from None
    except (zipfile.BadZipFile, OSError) as error:
        raise InputError(f"{name}: not an .npz file ({error})") from None


def read_npy_targets(name, stream, seekable, position_only):
    array = load_npy(name, stream, seekable)
    if position_only and array.ndim == 2 and array.shape[1] == 3 and len(array):
        poses = np.tile(np.eye(4), (len(array), 1, 1))
        poses[:, :3, 3] = array
        return poses
    if array.ndim == 2:
        array = array[np.newaxis]
    if array.ndim != 3 or array.shape[1:] != (4, 4) or array.shape[0] == 0:
        raise InputError(f"{name}: expected an array of shape (N, 4, 4), got {array.shape}")
    poses = np.empty(array.shape)
    for index, matrix in enumerate(array):
        try:
            poses[index] = checked_pose_matrix(matrix)
        except ValueError as error:
            raise InputError(f"{name}: pose {index}: {error}") from None
    return poses


def read_targets(name, position_only=False):
    """The target poses of a text or .npy file (or "-") as an (N, 4, 4) array."""
    name = str(name)
    stream, owned = open_input(name)
    try:
        if name.lower().endswith(".npz"):
            return read_npy_targets(name, npz_poses(name, stream), False, position_only)
        if is_npy(name, stream):
            return read_npy_targets(name, stream, owned and stream.seekable(), position_only)
        return read_text_targets(name, stream, position_only)
    except OSError as error:
        raise InputError(f"{name}: {error.strerror or error}") from None
    finally:
        if owned:
            stream.close()


def read_guesses(name, count, dof):
    """One joint vector per target from a text or .npy file: an array (count, dof)."""
    return read_joint_rows(name, dof, count)


def read_joint_rows(name, dof, count=None, what="guesses"):
    """Rows of `dof` joint values from a text or .npy file: an array (N, dof), with
    N = `count` when given (one per target)."""
    name = str(name)
    stream, owned = open_input(name, what)
    try:
        if is_npy(name, stream):
            array = load_npy(name, stream, owned and stream.seekable()).astype(float)
        else:
            rows = [values for _, values in text_rows(name, stream)]
            if not rows:
                raise InputError(
                    f"{name}: no joint values in the file; expected {rows_of(count, dof)}"
                )
            widths = {len(values) for values in rows}
            if len(widths) > 1:
                raise InputError(f"{name}: rows of different lengths {sorted(widths)}")
            array = np.array(rows, dtype=float).reshape(len(rows), -1)
    finally:
        if owned:
            stream.close()
    if array.ndim != 2 or array.shape[1:] != (dof,) or (count is not None and len(array) != count):
        raise InputError(f"{name}: expected {rows_of(count, dof)}, got shape {array.shape}")
    if len(array) == 0:
        raise InputError(f"{name}: no joint values in the file; expected {rows_of(count, dof)}")
    if not np.all(np.isfinite(array)):
        raise InputError(f"{name}: the joint values must be finite")
    return np.ascontiguousarray(array)


def rows_of(count, dof):
    if count is None:
        return f"rows of {dof} joint values"
    return f"{count} row{'s' if count != 1 else ''} of {dof} joint values (one per target)"
