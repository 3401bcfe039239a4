"""Where the command line may write: --out resolved and checked against the inputs, against
replacing an existing output without --force, and file names made of column names."""
from __future__ import annotations

import argparse
import os
import re
from pathlib import Path
from typing import Sequence

from ._console import OutputError, UsageError, one_line
from ._files import tidy_leftovers


def safe_file_names(names: Sequence[str]) -> list[str]:
    """A distinct file-name stem per column, the same on case-insensitive file systems."""
    out: list[str] = []
    seen: set[str] = set()
    for name in names:
        base = re.sub(r"[^A-Za-z0-9._-]+", "_", str(name)).strip("._")[:80] or "column"
        stem, k = base, 2
        while stem.lower() in seen:
            stem, k = f"{base}-{k}", k + 1
        seen.add(stem.lower())
        out.append(stem)
    return out


def _check_destination(out: Path, force: bool, folder: bool) -> None:
    if out.exists() or out.is_symlink():
        if not force:
            raise UsageError(f"--out {str(out)!r} exists; pass --force to replace it")
        if folder and not out.is_dir():
            raise UsageError(f"--out {str(out)!r} exists and is not a folder")
        if not folder and out.is_dir():
            raise UsageError(f"--out {str(out)!r} is a folder; give a file name")


def _real_path(path: Path, option: str) -> Path:
    try:
        return path.resolve()
    except (OSError, RuntimeError) as e:  # a loop of symbolic links
        raise UsageError(f"{option} {str(path)!r} cannot be resolved: {one_line(e)}") from None


def _check_inputs(out: Path, real: Path, folder: bool,
                  inputs: Sequence[tuple[str, Path]]) -> None:
    """Refuses an --out that would replace one of the inputs, delete one inside it (when
    --out is a folder) or be written inside an input folder: the paths are compared resolved
    (symbolic links, '..'), and --force does not override this."""
    for what, path in inputs:
        there = _real_path(path, what)
        if there == real or (not folder and out.exists() and path.exists()
                             and _same_file(out, path)):
            raise UsageError(f"--out {str(out)!r} is {what} {str(path)!r} ({str(there)!r}); "
                             "an input is never replaced, even with --force")
        if folder and there.is_relative_to(real):
            raise UsageError(f"--out {str(out)!r} holds {what} {str(path)!r}; replacing the "
                             "folder would delete an input, even with --force")
        if path.is_dir() and real.is_relative_to(there):
            # A later run would read the output as one more file of the input folder.
            raise UsageError(f"--out {str(out)!r} is inside {what} {str(path)!r}; write it "
                             "outside, where a later run does not read it as input")


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def destination(args: argparse.Namespace, folder: bool,
                inputs: Sequence[tuple[str, Path]]) -> Path:
    """--out resolved, once checked against the inputs and against replacing an existing
    output without --force. Leftovers of a killed earlier run are tidied first, so that an
    output it was swapping out is back in place."""
    out: Path = args.out
    real = _real_path(out, "--out")
    _check_inputs(out, real, folder, inputs)
    tidy_leftovers(real)
    _check_destination(out, args.force, folder)
    return real


def make_parent(real: Path) -> Path:
    """Creates the folder of the resolved ``real``, so that ``new/../out`` creates no ``new``."""
    parent = real.parent
    try:
        parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise OutputError(f"cannot create {str(parent)!r}: {one_line(e.strerror or e)}") from None
    return parent
