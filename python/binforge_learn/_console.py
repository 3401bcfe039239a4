"""What the command line tells its user on stderr: one-line errors, notes, the warnings of a
fit, and progress bars.

Progress and notes are hidden by ``-q``; warnings about the data never are.
"""
from __future__ import annotations

import argparse
import contextlib
import re
import shutil
import sys
from typing import Any, Iterator, TextIO

PROG = "python -m binforge_learn"


class UsageError(Exception):
    """A problem with the arguments or the input data: exit 2 with this one-line message."""


class OutputError(Exception):
    """The output could not be written: exit 1 with this one-line message."""


def one_line(text: Any) -> str:
    lines = [s.strip() for s in str(text).splitlines() if s.strip()]
    return " ".join(lines) if lines else type(text).__name__


def note(args: argparse.Namespace, text: str) -> None:
    if not args.quiet:
        print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def warn(text: str) -> None:
    """A warning about the data or the fit: printed even under -q, which hides progress."""
    print(f"{PROG}: warning: {text}", file=sys.stderr, flush=True)


# Counts, shares and sizes outside quoted names: two messages that differ only there say the
# same thing about a fit at different points of a stream.
_FIGURES = re.compile(r"('[^']*'|\"[^\"]*\")|\d[\d,._]*%?")


def _shape(text: str) -> str:
    return _FIGURES.sub(lambda m: m.group(1) or "#", text)


def _in_options_words(message: Any) -> str:
    text = re.sub(r"\bset target_type=(['\"])(\w+)\1", r"pass --target-type \2",
                  one_line(message))
    text = re.sub(r"\btarget_type=(['\"])(\w+)\1", r"--target-type \2", text)
    text = re.sub(r"\bpos_label=(['\"])(.*?)\1", r"--pos-label \2", text)
    text = re.sub(r"(?<!-)\bpos_label\b=?", "--pos-label", text)
    text = re.sub(r"\bmin_iv=", "--min-iv ", text)
    return re.sub(r"\bmax_distinct=", "--max-distinct ", text)


class FitWarnings:
    """The warnings caught so far, grouped by the fits that raised them."""

    def __init__(self, caught: list[Any]) -> None:
        self._caught, self._done = caught, 0
        self.latest: dict[tuple[Any, str, int], str] = {}

    def fit_done(self) -> None:
        """Ends one fit of a stream: its warnings replace those of the same shape (and
        place among that shape's) of earlier fits, which said the same of fewer rows."""
        texts: dict[tuple[Any, str], str] = {}
        for w in self._caught[self._done:]:
            texts.setdefault((w.category, _in_options_words(w.message)), "")
        self._done = len(self._caught)
        nth: dict[tuple[Any, str], int] = {}
        for category, text in texts:
            shape = (category, _shape(text))
            nth[shape] = nth.get(shape, -1) + 1
            self.latest[(*shape, nth[shape])] = text


@contextlib.contextmanager
def fit_warnings() -> Iterator[FitWarnings]:
    """Warnings raised while fitting, printed after the fit once each, in the command line's
    words: a Python warning's file and line mean nothing to a shell user, and the estimator's
    advice names its own parameters rather than the options.

    A streamed fit refits after every chunk and so repeats its warnings with the figures of
    the rows so far; it calls ``fit_done`` after each chunk, and the last of the alike
    messages is printed, where the first of them stood."""
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        seen = FitWarnings(caught)
        try:
            yield seen
        finally:
            seen.fit_done()
    for text in seen.latest.values():
        warn(text)


class Progress:
    """Steps over columns, rows or bytes: tqdm or a one-line bar on a terminal, plain lines
    otherwise, nothing under -q."""

    def __init__(self, total: int, desc: str, stream: TextIO, quiet: bool,
                 unit: str = "col") -> None:
        self.total, self.desc, self.stream, self.done = total, desc, stream, 0
        self.mode = "quiet" if quiet else "plain"
        self._tqdm: Any = None
        if not quiet and _isatty(stream):
            self.mode = "bar"
            try:
                from tqdm import tqdm
                self._tqdm = tqdm(total=total, desc=desc, unit=unit, file=stream, leave=True,
                                  unit_scale=unit != "col")
            except ImportError:
                self._draw("")

    def step(self, name: str, amount: int = 1, postfix: str = "") -> None:
        """Moves on by ``amount``, at ``name``; ``postfix`` is shown on a bar alone, where
        it replaces the previous one rather than adding a line."""
        self.done += amount
        if self.mode == "plain":
            print(f"{self.desc}: [{self.done}/{self.total}] {name}".rstrip(), file=self.stream,
                  flush=True)
        elif self._tqdm is not None:
            if name or postfix:
                self._tqdm.set_postfix_str(" ".join(filter(None, (name[:30], postfix))),
                                           refresh=False)
            self._tqdm.update(amount)
        elif self.mode == "bar":
            self._draw(" ".join(filter(None, (name, postfix))))

    def _draw(self, name: str) -> None:
        width = 24
        filled = width * self.done // max(self.total, 1)
        line = (f"\r{self.desc} [{'#' * filled}{'.' * (width - filled)}] "
                f"{self.done}/{self.total} {name}")
        cols = shutil.get_terminal_size((80, 24)).columns
        self.stream.write(line[:cols].ljust(cols - 1 if cols > 1 else 0))
        self.stream.flush()

    def close(self) -> None:
        if self._tqdm is not None:
            self._tqdm.close()
        elif self.mode == "bar":
            self.stream.write("\n")
            self.stream.flush()


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
