"""Files yarvel writes, the library's and the command's alike.

A file is replaced atomically: its contents go to a temporary file beside it,
which is renamed over it when the writing succeeded, so an interrupted write
leaves the previous file (or none). The rules:

- a symbolic link is followed: the file it points to is the one replaced, and
  the link stays a link;
- the file keeps the mode it had; a new file gets the mode open() would give it
  (0666 less the umask), without the process's umask ever being changed (other
  threads may be creating files at the same time);
- a FIFO or a device is written directly: there is nothing to rename over;
- the temporary file is named ``.NAME.yarvel-tmp-XXXXXXXX`` and removed when the
  write fails. A process killed while writing cannot remove its own: the next
  write of the same file removes such leftovers of ours (owned by this user,
  untouched for STALE_TEMPORARY_SECONDS).
"""

import contextlib
import os
import secrets
import stat
import time

TEMPORARY_MARK = ".yarvel-tmp-"
# A temporary file untouched this long is a killed writer's leftover, not one
# another run is still writing (a writer touches its file as it goes).
STALE_TEMPORARY_SECONDS = 600.0


def temporary_prefix(target):
    """The name every temporary file of `target` starts with."""
    return f".{os.path.basename(target)}{TEMPORARY_MARK}"


def create_temporary(target):
    """(descriptor, path) of a new file beside `target`, made with O_EXCL and the
    mode 0666 so that the kernel applies the umask as it does for open()."""
    folder = os.path.dirname(target) or "."
    prefix = temporary_prefix(target)
    for _ in range(100):
        path = os.path.join(folder, prefix + secrets.token_hex(4))
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
            return os.open(path, flags, 0o666), path
        except FileExistsError:
            continue
    raise FileExistsError(f"{folder}: no free temporary name for {os.path.basename(target)}")


def remove_stale_temporaries(target, now=None):
    """Removes the leftovers of killed writes of `target` (see the module's notes);
    returns their paths."""
    folder = os.path.dirname(target) or "."
    prefix = temporary_prefix(target)
    now = time.time() if now is None else now
    removed = []
    try:
        names = [name for name in os.listdir(folder) if name.startswith(prefix)]
    except OSError:
        return removed
    for name in names:
        path = os.path.join(folder, name)
        with contextlib.suppress(OSError):
            info = os.lstat(path)
            if (
                stat.S_ISREG(info.st_mode)
                and info.st_uid == os.getuid()
                and now - info.st_mtime > STALE_TEMPORARY_SECONDS
            ):
                os.unlink(path)
                removed.append(path)
    return removed


@contextlib.contextmanager
def atomic_write(path, mode="w"):
    """A file object for `path` (text with newline="" or binary, by `mode`) whose
    contents replace the file when the block succeeds; see the module's notes."""
    text_options = {} if "b" in mode else {"newline": ""}
    real = os.path.realpath(os.fspath(path))  # a symbolic link: the file it points to
    try:
        existing = os.stat(real).st_mode
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing):
        with open(real, mode, **text_options) as stream:
            yield stream
        return
    remove_stale_temporaries(real)
    descriptor, temporary = create_temporary(real)
    try:
        with os.fdopen(descriptor, mode, **text_options) as stream:
            if existing is not None:
                os.fchmod(stream.fileno(), stat.S_IMODE(existing))
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, real)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
