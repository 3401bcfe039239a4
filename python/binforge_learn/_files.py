"""Writing files and folders atomically: a temporary sibling, renamed into place when complete.

A reader of the destination sees the old content or the new, never half of either, and a write
that fails leaves the destination as it was and no temporary behind.

Temporaries are named ``.NAME.tmp-PID-*`` (and a folder being swapped out ``.NAME.old-PID-*``)
so that a later write to NAME can tell the leftovers of a killed process from the live
temporaries of a running one, and tidy only the former.
"""
from __future__ import annotations

import ctypes
import errno
import os
import re
import shutil
import signal
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

_AT_FDCWD = -100
_RENAME_EXCHANGE = 2
# Errors of renameat2 that mean "not here": an old kernel, libc or file system, or a
# sandbox that filters the call. The two-rename swap is used instead.
_NO_EXCHANGE = {errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EPERM}


def _with_umask(path: Path, mode: int) -> None:
    # mkstemp and mkdtemp create owner-only entries; the published output gets the usual
    # permissions, as if it had been created directly.
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(path, mode & ~umask)


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    elif path.exists() or path.is_symlink():
        try:
            path.unlink()
        except FileNotFoundError:
            pass


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's process
        return True
    return True


def _leftovers(path: Path, kind: str) -> list[Path]:
    """The ``.NAME.<kind>-*`` siblings of ``path`` whose writer is no longer running, newest
    first. Names without a process id (older versions) count as left over."""
    parent = path.parent
    pattern = re.compile(re.escape(f".{path.name}.{kind}-") + r"(?:(\d+)-)?")
    found = []
    try:
        entries = list(os.scandir(parent))
    except OSError:
        return []
    for entry in entries:
        m = pattern.match(entry.name)
        if m is None or (m.group(1) is not None and _alive(int(m.group(1)))):
            continue
        try:
            mtime = entry.stat(follow_symlinks=False).st_mtime
        except OSError:
            continue
        found.append((mtime, parent / entry.name))
    return [p for _, p in sorted(found, reverse=True)]


def tidy_leftovers(path: Path) -> None:
    """Cleans up after a writer of ``path`` that was killed: a folder that was being swapped
    out is restored when ``path`` is missing (it is the last complete output), and every other
    leftover temporary is removed."""
    path = Path(path).absolute()
    old = _leftovers(path, "old")
    if old and not (path.exists() or path.is_symlink()):
        try:
            os.rename(old[0], path)
            old = old[1:]
        except OSError:
            pass
    for p in old + _leftovers(path, "tmp"):
        _remove(p)


@contextmanager
def written_atomically(path: Path, *, folder: bool = False) -> Iterator[Path]:
    """A temporary sibling of ``path`` to write; it replaces ``path`` when the block ends
    without an error, and is removed otherwise.

    With ``folder`` the sibling is a folder; an existing folder at ``path`` is swapped out and
    then removed. The parent folder must exist.
    """
    path = Path(path).absolute()
    parent = path.parent
    tidy_leftovers(path)
    prefix = f".{path.name}.tmp-{os.getpid()}-"
    if folder:
        tmp = Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
        _with_umask(tmp, 0o777)
    else:
        fd, name = tempfile.mkstemp(prefix=prefix, dir=parent)
        os.close(fd)
        tmp = Path(name)
        _with_umask(tmp, 0o666)
    try:
        yield tmp
        if folder:
            _swap_folder(tmp, path)
        else:
            os.replace(tmp, path)
    finally:
        _remove(tmp)


def _exchange(a: Path, b: Path) -> bool:
    """Swaps the entries ``a`` and ``b`` in one step (renameat2 with RENAME_EXCHANGE); False
    where the system does not offer it."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_uint]
    renameat2.restype = ctypes.c_int
    if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    if err in _NO_EXCHANGE:
        return False
    raise OSError(err, os.strerror(err), str(b))


def _swap_folder(new: Path, path: Path) -> None:
    """Moves the folder ``new`` to ``path``. An existing folder there is exchanged with
    ``new`` in one step where the kernel can, so that ``path`` is never missing, and then
    removed; elsewhere it is renamed away first and restored if the move fails."""
    # SIGINT and SIGTERM wait until the swap is over: an interrupted swap would leave
    # ``path`` missing between the two renames.
    masked = {signal.SIGINT, signal.SIGTERM}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, masked)
    try:
        if not path.is_symlink() and path.is_dir() and _exchange(new, path):
            _remove(new)  # it holds the previous output now
            return
        old = None
        if path.exists() or path.is_symlink():
            old = Path(tempfile.mkdtemp(prefix=f".{path.name}.old-{os.getpid()}-",
                                        dir=path.parent))
            os.rmdir(old)
            os.rename(path, old)
        try:
            os.rename(new, path)
        except OSError:
            if old is not None:
                os.rename(old, path)
            raise
        if old is not None:
            _remove(old)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def write_text_atomically(path: Path, text: str) -> None:
    """Writes ``text`` as UTF-8 to ``path`` through :func:`written_atomically`."""
    with written_atomically(path) as tmp:
        tmp.write_text(text, encoding="utf-8")
