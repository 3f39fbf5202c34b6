"""How yarvel writes files (yarvel._files), and the package's layers: the library
never imports the command line."""

import ast
import importlib.util
import os
import pathlib
import pkgutil
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import yarvel
from yarvel import _files, reachability


@pytest.fixture
def umask_untouched(monkeypatch):
    """Fails a test that changes the process's umask: while one thread flips it,
    files other threads create get the wrong mode."""

    def refuse(mask):
        raise AssertionError("os.umask called while writing a file")

    monkeypatch.setattr(os, "umask", refuse)


def process_umask():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    pytest.skip("/proc/self/status gives no umask here")


def write(path, text="new\n"):
    with _files.atomic_write(path) as stream:
        stream.write(text)


def test_a_new_file_gets_the_umask_mode_without_touching_the_umask(tmp_path, umask_untouched):
    mask = process_umask()
    write(tmp_path / "new.csv")
    assert stat.S_IMODE((tmp_path / "new.csv").stat().st_mode) == 0o666 & ~mask


def test_an_existing_file_keeps_its_mode_and_a_link_stays_a_link(tmp_path, umask_untouched):
    real = tmp_path / "real.npz"
    real.write_text("old\n")
    real.chmod(0o640)
    link = tmp_path / "link.npz"
    link.symlink_to(real)
    write(link)
    assert link.is_symlink() and real.read_text() == "new\n"
    assert stat.S_IMODE(real.stat().st_mode) == 0o640


def test_a_failed_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path):
    target = tmp_path / "out.csv"
    target.write_text("old\n")
    with pytest.raises(RuntimeError):
        with _files.atomic_write(target) as stream:
            stream.write("half")
            raise RuntimeError("killed")
    assert target.read_text() == "old\n" and os.listdir(tmp_path) == ["out.csv"]


def test_stale_temporaries_of_the_same_target_are_removed(tmp_path):
    """A killed write leaves `.NAME.yarvel-tmp-XXXX`; the next write of NAME removes
    it once it is old, and leaves a fresh one (a run still writing) and those of
    other files alone."""
    old = tmp_path / ".out.csv.yarvel-tmp-dead0001"
    fresh = tmp_path / ".out.csv.yarvel-tmp-live0001"
    other = tmp_path / ".other.csv.yarvel-tmp-dead0002"
    for path in (old, fresh, other):
        path.write_text("half")
    long_ago = time.time() - 2 * _files.STALE_TEMPORARY_SECONDS
    for path in (old, other):
        os.utime(path, (long_ago, long_ago))
    write(tmp_path / "out.csv")
    assert sorted(os.listdir(tmp_path)) == sorted(["out.csv", fresh.name, other.name])


def test_the_temporary_is_named_after_its_target(tmp_path, monkeypatch):
    seen = []
    original = os.replace
    monkeypatch.setattr(
        os, "replace", lambda a, b: (seen.append(os.path.basename(a)), original(a, b))
    )
    write(tmp_path / "out.csv")
    assert seen[0].startswith(".out.csv.yarvel-tmp-")


def test_a_saved_map_follows_a_link_and_keeps_the_mode(tmp_path, planar2, umask_untouched):
    reach_map = reachability.reachability_map(planar2, "tip", resolution=0.5, position_only=True)
    real = tmp_path / "real.npz"
    real.write_bytes(b"old")
    real.chmod(0o600)
    link = tmp_path / "map.npz"
    link.symlink_to(real)
    reach_map.save(link)
    assert link.is_symlink() and stat.S_IMODE(real.stat().st_mode) == 0o600
    np.testing.assert_array_equal(reachability.ReachabilityMap.load(real).index, reach_map.index)


def library_modules():
    """Every module of the package outside yarvel.cli."""
    names = []
    for module in pkgutil.walk_packages(yarvel.__path__, "yarvel."):
        if module.name == "yarvel.cli" or module.name.startswith("yarvel.cli."):
            continue
        if module.name in ("yarvel.__main__",):  # the command's entry point itself
            continue
        names.append(module.name)
    return names


@pytest.mark.parametrize("module", library_modules())
def test_the_library_does_not_import_the_command_line(module):
    """The command imports the library, never the reverse (each module in a fresh
    interpreter, so that what another test imported does not hide it)."""
    code = (
        f"import sys, importlib\n"
        f"try:\n    importlib.import_module({module!r})\n"
        f"except ImportError as error:\n    print('skip', error); sys.exit(0)\n"
        f"print(sorted(name for name in sys.modules if name.startswith('yarvel.cli')))"
    )
    process = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout.strip().splitlines()[-1] in ("[]",) or process.stdout.startswith("skip")
    # Imports inside functions count as well: they run later, in the user's program.
    source = importlib.util.find_spec(module).origin
    tree = ast.parse(pathlib.Path(source).read_text())
    imported = [node.module for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)]
    imported += [
        alias.name
        for node in ast.walk(tree)
        if isinstance(node, ast.Import)
        for alias in node.names
    ]
    imported += [
        f"yarvel.{alias.name}"
        for node in ast.walk(tree)
        if isinstance(node, ast.ImportFrom) and node.module == "yarvel"
        for alias in node.names
    ]
    assert not [name for name in imported if name and name.startswith("yarvel.cli")]
