"""Robots by file or by name: ``load_robot``, ``bundled_robot_names`` and ``expand_xacro``.

One place decides what a robot argument means, for the package and for the
command line alike: an existing file is read (a .xacro file expanded first), and a
bare name such as "arm7" or "arm7.urdf" that is no file here is one of the
robots that travel with the package.
"""

from __future__ import annotations

import difflib
import io
import os
import pathlib
import stat
import xml.etree.ElementTree as ElementTree
from collections.abc import Mapping, Sequence

import _yarvel
from yarvel import _xacro

BUNDLED_ROBOTS_DIR = pathlib.Path(__file__).resolve().parent / "robots"

# A robot description read from a pipe or a device is held in memory whole; a
# device such as /dev/zero never ends, so the reading stops here.
MAX_STREAMED_DESCRIPTION = 64 * 1024 * 1024


def bundled_robot_names() -> list[str]:
    """The names of the robots that come with the package.

    >>> bundled_robot_names()
    ['arm6', 'arm7', 'planar2']
    >>> load_robot("arm7").get_name()
    'arm7'
    """
    return sorted(path.stem for path in BUNDLED_ROBOTS_DIR.glob("*.urdf"))


def bundled_robot_path(source: str | os.PathLike[str]) -> pathlib.Path | None:
    """The file of the bundled robot that `source` names, or None.

    Only a bare name counts ("arm7" or "arm7.urdf"): a path with a folder part
    means that folder, never a bundled robot of the same name.
    """
    path = pathlib.Path(source)
    if path.parent != pathlib.Path(".") or path.suffix not in ("", ".urdf"):
        return None
    bundled = BUNDLED_ROBOTS_DIR / f"{path.stem}.urdf"
    return bundled if bundled.is_file() else None


def missing_robot_message(source: str | os.PathLike[str]) -> str:
    """ "no such file: X" with the bundled names and, for a bare name, the closest of them."""
    text = os.fspath(source)
    names = bundled_robot_names()
    message = f"no such file: {text}"
    if names:
        message += f" (bundled robots: {', '.join(names)})"
        # Only a bare name may be a misspelt bundled one; a path names the user's file.
        is_bare_name = os.path.dirname(text) == ""
        close = (
            difflib.get_close_matches(pathlib.Path(text).stem, names, n=1) if is_bare_name else []
        )
        if close:
            message += f"; did you mean '{close[0]}'?"
    return message


def _read_stream(path: pathlib.Path) -> str:
    """The text of a pipe or a device, refusing one that never ends."""
    with open(path, "rb") as stream:
        data = stream.read(MAX_STREAMED_DESCRIPTION + 1)
    if len(data) > MAX_STREAMED_DESCRIPTION:
        raise ValueError(
            f"{os.fspath(path)}: more than {MAX_STREAMED_DESCRIPTION >> 20} MB; "
            "not a robot description"
        )
    return data.decode("utf-8", errors="replace")


def is_mjcf(source) -> bool:
    """True when the XML at `source` (a path or a binary file object) has the root
    element ``<mujoco>`` of an MJCF model. Only the start of the document is read;
    text that is no XML is not MJCF (the URDF reader will say why)."""
    try:
        for _event, element in ElementTree.iterparse(source, events=("start",)):
            return element.tag == "mujoco"
    except (ElementTree.ParseError, OSError, UnicodeError):
        return False
    return False


def robot_from_text(description: str) -> _yarvel.Robot:
    """The robot of URDF or MJCF text, the reader chosen by the root element."""
    if is_mjcf(io.BytesIO(description.encode("utf-8"))):
        return _yarvel.Robot.from_mjcf_string(description)
    return _yarvel.Robot.from_urdf_string(description)


def load_robot(
    source: str | os.PathLike[str],
    *,
    mappings: Mapping[str, str] | None = None,
    package_dirs: Sequence[str | os.PathLike[str]] | None = None,
    xacro: bool = False,
) -> _yarvel.Robot:
    """The robot of a URDF, MJCF or xacro file, or of a bundled robot given by name.

    A file whose name ends in .xacro (e.g. .urdf.xacro), or any file with
    `xacro` true, is expanded with xacro (`mappings` are its arguments,
    `package_dirs` where its package look-ups search first). A xacro file is a
    program that can run commands: expand only files from a trusted source. Any
    other file is read as URDF; one that declares the xacro namespace and still
    holds ``${...}`` or xacro: elements is refused (UnexpandedXacroError, a
    RuntimeError) rather than expanded unasked. A pipe or a device (e.g.
    /dev/fd/N or /dev/stdin) is read as URDF text.

    The robot remembers its file and `package_dirs` (``robot.urdf_path``,
    ``robot.package_dirs``): CollisionChecker(robot) and view(robot) find its
    meshes with them.

    Raises FileNotFoundError for a missing file (with the bundled names and the
    closest one), IsADirectoryError for a folder, ValueError for `mappings` on a
    file read as URDF, RuntimeError for an invalid description and
    yarvel._xacro.XacroMissingError when the file needs xacro and it is not
    installed.

    A file or stream whose root element is ``<mujoco>`` is read as an MJCF model
    (Robot.from_mjcf_file); `mappings` and `xacro` do not apply to it.
    """
    text = os.fspath(source)
    path = pathlib.Path(text)
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        bundled = bundled_robot_path(text)
        if bundled is None:
            raise FileNotFoundError(2, missing_robot_message(text), text) from None
        path, mode = bundled, bundled.stat().st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(21, f"not a file: {text} is a folder", text)
    if not stat.S_ISREG(mode):
        if mappings or xacro:
            raise ValueError(f"xacro expansion needs a regular file; {text} is read as plain URDF")
        description = _read_stream(path)
        if _xacro.holds_unexpanded_xacro(io.BytesIO(description.encode("utf-8"))):
            raise _xacro.UnexpandedXacroError(text, "save it to a file and pass xacro=True")
        return robot_from_text(description)
    if xacro or _xacro.has_xacro_suffix(path):
        return _yarvel.Robot.from_xacro_file(str(path), mappings or None, package_dirs or None)
    if mappings:
        raise ValueError(f"xacro arguments are for xacro files; {text} is plain URDF")
    if is_mjcf(str(path)):
        return _yarvel.Robot.from_mjcf_file(str(path))
    if _xacro.holds_unexpanded_xacro(str(path)):
        raise _xacro.UnexpandedXacroError(text, "pass xacro=True")
    robot = _yarvel.Robot.from_urdf_file(str(path))
    # The robot remembers where its meshes are looked for (it knows its file already).
    robot.package_dirs = [os.fspath(entry) for entry in package_dirs or ()]
    return robot


def expand_xacro(
    path: str | os.PathLike[str],
    mappings: Mapping[str, str] | None = None,
    package_dirs: Sequence[str | os.PathLike[str]] | None = None,
) -> str:
    """The URDF text of the xacro file at `path`, expanded with the xacro package.

    `mappings` are the xacro arguments (name -> value); a name the file does not
    declare raises ValueError listing those it does, so a misspelt argument is
    never dropped for its default. `package_dirs` are searched first by
    ``$(find NAME)`` and ``package://`` includes, as ``resolve_resource`` does.
    A xacro file is a program that can run commands: expand only files from a
    trusted source.

    Raises RuntimeError when the expansion fails (naming the file and the cause)
    and yarvel._xacro.XacroMissingError (an ImportError) when xacro is not
    installed.
    """
    return _xacro.expand_xacro_file(path, mappings, package_dirs)


def robot_resource(robot: _yarvel.Robot, uri: str) -> str:
    """The file a mesh or texture name of `robot` means, found where the robot was
    loaded from (``robot.package_dirs``, ``robot.urdf_path``); every part of yarvel
    that reads a robot's files finds them this way. RuntimeError when it cannot be
    found (see resolve_resource)."""
    return _yarvel.resolve_resource(
        uri, package_dirs=robot.package_dirs or None, urdf_path=robot.urdf_path
    )
