"""Writing files and folders atomically: a temporary sibling, renamed into place when complete.

A reader of the destination sees the old content or the new, never half of either, and a write
that fails leaves the destination as it was and no temporary behind.
"""
from __future__ import annotations

import os
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator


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
        path.unlink()


@contextmanager
def written_atomically(path: Path, *, folder: bool = False) -> Iterator[Path]:
    """A temporary sibling of ``path`` to write; it replaces ``path`` when the block ends
    without an error, and is removed otherwise.

    With ``folder`` the sibling is a folder; an existing folder at ``path`` is swapped out and
    then removed. The parent folder must exist.
    """
    path = Path(path)
    parent = path.absolute().parent
    if folder:
        tmp = Path(tempfile.mkdtemp(prefix=f".{path.name}.tmp-", dir=parent))
        _with_umask(tmp, 0o777)
    else:
        fd, name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=parent)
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


def _swap_folder(new: Path, path: Path) -> None:
    """Moves the folder ``new`` to ``path``; an existing folder there is renamed away first,
    restored if the move fails, and removed once it succeeds."""
    old = None
    if path.exists():
        old = Path(tempfile.mkdtemp(prefix=f".{path.name}.old-", dir=path.absolute().parent))
        os.rmdir(old)
        os.rename(path, old)
    try:
        os.rename(new, path)
    except OSError:
        if old is not None:
            os.rename(old, path)
        raise
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


def write_text_atomically(path: Path, text: str) -> None:
    """Writes ``text`` as UTF-8 to ``path`` through :func:`written_atomically`."""
    with written_atomically(path) as tmp:
        tmp.write_text(text, encoding="utf-8")
