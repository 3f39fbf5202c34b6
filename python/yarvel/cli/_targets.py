"""Target poses of the command line, read from files.

Targets come as CSV (one pose a row, as x y z roll pitch yaw, x y z qx qy qz qw,
or the 16 entries of the 4x4 matrix row by row) or as a NumPy ``.npy`` array of
shape (N, 4, 4).
"""

import csv
import pathlib

import numpy as np

import _yarvel
from yarvel.cli._errors import InputError


def pose_matrix_from_rpy(values):
    if not np.all(np.isfinite(values)):
        raise ValueError("the pose has a non-finite value")
    position, rpy = np.asarray(values[:3], float), np.asarray(values[3:], float)
    return _yarvel.Transform.from_position_rpy(position, rpy).as_matrix()


def pose_matrix_from_quaternion(values):
    quaternion = np.asarray(values[3:], float)
    if not np.all(np.isfinite(quaternion)) or np.linalg.norm(quaternion) < 1e-9:
        raise ValueError("the quaternion must be finite and non-zero")
    return _yarvel.Transform.from_position_quaternion(
        np.asarray(values[:3], float), quaternion
    ).as_matrix()


def checked_pose_matrix(matrix):
    """`matrix` (4x4) once it has passed Transform.from_matrix's checks."""
    return _yarvel.Transform.from_matrix(np.ascontiguousarray(matrix, float)).as_matrix()


# Number of values in a CSV row -> its reader.
ROW_READERS = {
    6: pose_matrix_from_rpy,
    7: pose_matrix_from_quaternion,
    16: lambda values: checked_pose_matrix(np.reshape(values, (4, 4))),
}


def _parse_number_row(row):
    try:
        return [float(cell) for cell in row]
    except ValueError:
        return None


def read_targets_csv(path):
    poses = []
    with open(path, newline="") as stream:
        for line_number, row in enumerate(csv.reader(stream), start=1):
            row = [cell.strip() for cell in row if cell.strip()]
            if not row or row[0].startswith("#"):
                continue
            values = _parse_number_row(row)
            if values is None:
                if not poses and line_number == 1:
                    continue  # a header line
                raise InputError(f"{path}:{line_number}: not a row of numbers")
            reader = ROW_READERS.get(len(values))
            if reader is None:
                raise InputError(
                    f"{path}:{line_number}: {len(values)} values; a pose row has 6 "
                    "(x y z roll pitch yaw), 7 (x y z qx qy qz qw) or 16 (4x4 matrix)"
                )
            try:
                poses.append(reader(values))
            except ValueError as error:
                raise InputError(f"{path}:{line_number}: {error}") from None
    if not poses:
        raise InputError(f"{path}: no target poses in the file")
    return np.array(poses)


def read_targets_npy(path):
    try:
        array = np.load(path, allow_pickle=False)
    except ValueError as error:
        raise InputError(f"{path}: not a NumPy array file ({error})") from None
    if array.ndim == 2:
        array = array[np.newaxis]
    if array.ndim != 3 or array.shape[1:] != (4, 4) or array.shape[0] == 0:
        raise InputError(f"{path}: expected an array of shape (N, 4, 4), got {array.shape}")
    if not np.issubdtype(array.dtype, np.number):
        raise InputError(f"{path}: expected numbers, got dtype {array.dtype}")
    poses = []
    for index, matrix in enumerate(array):
        try:
            poses.append(checked_pose_matrix(matrix))
        except ValueError as error:
            raise InputError(f"{path}: pose {index}: {error}") from None
    return np.array(poses)


def read_targets(path):
    """The target poses of a CSV or .npy file as an (N, 4, 4) array."""
    path = pathlib.Path(path)
    if not path.is_file():
        raise InputError(f"no such file: {path}")
    if path.suffix.lower() == ".npy":
        return read_targets_npy(path)
    try:
        return read_targets_csv(path)
    except UnicodeDecodeError:
        raise InputError(f"{path}: not a text (CSV) file; use .npy for NumPy arrays") from None
