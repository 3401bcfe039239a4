"""Command line: ``python -m binforge_learn bin`` fits and reports, ``edit`` writes a page to
move the bins by hand, ``apply`` encodes new data.

Exit codes: 0 on success; 2 when the arguments or the input data are at fault (one line on
stderr names the problem, no traceback); 1 when the output cannot be written; 130 when
interrupted. Outputs are written to a temporary sibling of the destination and renamed at the
end, so a failed run leaves the destination as it was.
"""
from __future__ import annotations

import argparse
import contextlib
import csv
import itertools
import json
import math
import os
import re
import signal
import shutil
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterator, NoReturn, Sequence, TextIO

from ._choices import (CATEGORICAL_METHODS, CRITERIA, ENCODINGS, REGRESSION_CRITERIA,
                       SPECIAL_BINS, TARGET_TYPES, TRENDS)
from ._files import tidy_leftovers, written_atomically

if TYPE_CHECKING:
    from ._estimator import SupervisedBinner

PROG = "python -m binforge_learn"
_PARQUET = (".parquet", ".pq")
# What 'apply' can write: the binner's encodings, and each bin's label.
_APPLY_ENCODINGS = (ENCODINGS[0], "label", *ENCODINGS[1:])


class UsageError(Exception):
    """A problem with the arguments or the input data: exit 2 with this one-line message."""


class OutputError(Exception):
    """The output could not be written: exit 1 with this one-line message."""


def _one_line(text: Any) -> str:
    lines = [s.strip() for s in str(text).splitlines() if s.strip()]
    return " ".join(lines) if lines else type(text).__name__


class _Parser(argparse.ArgumentParser):
    # argparse prints the whole usage block before its message; one line naming the problem
    # (and where to read more) is easier to spot in a script's log.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {_one_line(message)} (see {self.prog} --help)\n")


# -- argument types -----------------------------------------------------------------------------

def _positive_int(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if v < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return v


def _min_bin_size(text: str) -> int | float:
    try:
        return _positive_int(text)
    except argparse.ArgumentTypeError:
        pass
    try:
        v = float(text)
    except ValueError:
        v = math.nan
    if not 0 < v < 1:
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither a row count (whole number >= 1) nor a fraction in (0, 1)")
    return v


def _real(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        v = math.nan
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return v


def _checked(parse: Callable[[str], Any], ok: Callable[[Any], bool],
             problem: str) -> Callable[[str], Any]:
    """``parse``, refusing a parsed value that is not ``ok`` with "'TEXT' <problem>"."""
    def parsed(text: str) -> Any:
        v = parse(text)
        if not ok(v):
            raise argparse.ArgumentTypeError(f"{text!r} {problem}")
        return v
    return parsed


_positive_real = _checked(_real, lambda v: v > 0, "must be above 0")
_non_negative = _checked(_real, lambda v: v >= 0, "must be at least 0")
_correlation = _checked(_real, lambda v: 0 <= v <= 1, "is not a correlation in [0, 1]")
_folds = _checked(_positive_int, lambda v: v >= 2, "folds: give at least 2, or 'none'")
_fine_bins = _checked(_positive_int, lambda v: v >= 2, "must be at least 2")


def _or_off(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    # "none" (or "off") turns a guard off, as None does in Python.
    def parsed(text: str) -> Any:
        return None if text.strip().lower() in ("none", "off") else parse(text)
    return parsed


def _pvalue(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        v = math.nan
    if not 0 < v <= 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a p-value in (0, 1], nor 'none'")
    return v


def _special(text: str) -> tuple[str, list[str]]:
    column, sep, values = text.partition("=")
    items = [v.strip() for v in values.split(",")]
    if not sep or not column.strip() or not any(items):
        raise argparse.ArgumentTypeError(f"{text!r} is not of the form COLUMN=VALUE[,VALUE...]")
    if not all(items):
        raise argparse.ArgumentTypeError(f"{text!r} has an empty value")
    return column.strip(), items


def _names(values: Sequence[str] | None) -> list[str] | None:
    # Repeatable and comma-separated: "--columns a,b --columns c" is a, b, c.
    if values is None:
        return None
    out = [n.strip() for v in values for n in v.split(",")]
    return [n for n in out if n]


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Supervised binning of the columns of a table against "
                     "a target, from the command line.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{bin,scorecard,edit,apply}")

    b = sub.add_parser(
        "bin", help="fit bins and write a report, tables, plots and the binning as JSON",
        description="Fit bins of every column of DATA against --target and write into --out: "
        "report.html, tables/<column>.csv (one binning table per column), binning.json (the "
        "fitted binning, read by 'apply' and SupervisedBinner.from_dict), summary.csv (columns "
        "ranked by strength, with their file names), plots/<column>.png and ranking.png.",
        epilog="Column names in file names keep letters, digits, '.', '_' and '-'; summary.csv "
        "maps every column to its files.")
    _table_and_folder(b, "the column to bin against")
    _binning_arguments(b, scorecard=False)
    b.add_argument("--chunksize", type=_positive_int, default=None, metavar="ROWS",
                   help="read this many rows at a time and grow the bins from statistics "
                   "gathered chunk by chunk, in bounded memory, with progress over the file "
                   "(default: the whole table at once). Real bin medians are then left out")
    b.add_argument("--title", default=None, help="title of the HTML report")
    b.add_argument("--no-plots", action="store_true",
                   help="skip the PNG plots (no matplotlib needed)")
    _common(b)
    b.set_defaults(run=_run_bin)

    c = sub.add_parser(
        "scorecard", help="fit a points scorecard of a binary target and write its points "
        "table, SQL and report",
        description="Bin every column of DATA against the binary --target, fit a logistic "
        "regression on the bins' WoE and scale it to points. Writes into --out: points.csv "
        "(the points of every bin), scorecard.sql (one SQL expression for the total points), "
        "scorecard.json (read by 'apply' and Scorecard.from_dict), selection.csv (which "
        "columns are scored, and why others are not) and report.html.")
    _table_and_folder(c, "the binary column to score")
    c.add_argument("--pdo", type=_positive_real, default=20.0, metavar="P",
                   help="points that double the odds (default: 20)")
    c.add_argument("--base-score", type=_real, default=600.0, metavar="S",
                   help="the score at --base-odds (default: 600)")
    c.add_argument("--base-odds", type=_positive_real, default=50.0, metavar="O",
                   help="good:bad odds at --base-score (default: 50)")
    c.add_argument("--rounding", action="store_true", help="whole points per bin")
    c.add_argument("--cv", type=_or_off(_folds), default=5, metavar="K",
                   help="folds of the cross-fitted WoE the regression learns from (default: "
                   "5; 'none' fits it on WoE learned from all rows)")
    c.add_argument("--min-iv", type=_or_off(_non_negative), default=0.02, metavar="IV",
                   help="leave out columns of lower IV (default: 0.02; 'none' keeps all)")
    c.add_argument("--max-correlation", type=_or_off(_correlation), default=0.7, metavar="R",
                   help="of two columns whose WoE correlate beyond R, leave out the weaker "
                   "(default: 0.7; 'none' for no cap)")
    _binning_arguments(c, scorecard=True)
    c.add_argument("--title", default=None, help="title of the HTML report")
    _common(c)
    c.set_defaults(run=_run_scorecard)

    e = sub.add_parser(
        "edit", help="fit bins of a binary target and write a page to move them by hand, "
        "which exports them for --user-splits",
        description="Fit bins of every column of DATA against the binary --target, as 'bin' "
        "does, and write --out: one self-contained HTML page showing every column's bins and "
        "finer ones (the leaves of a finer tree, or the categories), where bins are merged, "
        "cut at a finer edge or regrouped by clicking while counts, event rates, WoE and IV "
        "follow. The page exports the edited bins as user_splits.json, which --user-splits of "
        "'bin', 'scorecard' and 'edit' reads.")
    _table_and_folder(e, "the binary column to bin against", out="FILE",
                      out_help="output HTML page")
    _binning_arguments(e, scorecard=False)
    e.add_argument("--fine-bins", type=_fine_bins, default=50, metavar="N",
                   help="most fine bins per numeric column (default: 50)")
    e.add_argument("--title", default=None, help="title of the page")
    _common(e)
    e.set_defaults(run=_run_edit)

    a = sub.add_parser(
        "apply", help="encode a table with a binning.json written by 'bin', or score it with "
        "a scorecard.json written by 'scorecard'",
        description="Read a binning written by 'bin' (or SupervisedBinner.to_dict) and write "
        "DATA's binned columns, encoded, to --out; or read a scorecard written by 'scorecard' "
        "(or Scorecard.to_dict) and write every row's points and event probability.")
    a.add_argument("binning", type=Path, help="binning.json or scorecard.json")
    a.add_argument("data", type=Path, help="CSV file (or Parquet, by extension, with pyarrow)")
    a.add_argument("--out", required=True, type=Path, metavar="FILE",
                   help="output CSV (Parquet when it ends in .parquet)")
    a.add_argument("--force", action="store_true", help="replace --out if it exists")
    a.add_argument("--encode", choices=_APPLY_ENCODINGS,
                   default=None, help="bin index (ordinal, the default), bin label, one "
                   "indicator per bin, weight of evidence (binary targets) or the bin's target "
                   "share or mean")
    a.add_argument("--chunksize", type=_positive_int, default=None, metavar="ROWS",
                   help="read, encode and write this many rows at a time, in bounded memory, "
                   "with progress over the file (default: the whole table at once)")
    a.add_argument("--reasons", type=_positive_int, default=None, metavar="N",
                   help="scorecards: add the N columns that cost each row the most points")
    a.add_argument("--keep-columns", action="store_true",
                   help="also keep the columns that are not binned (an id, the target), in "
                   "their places; binned columns are replaced by their encoding")
    _common(a)
    a.set_defaults(run=_run_apply)
    return parser


def _table_and_folder(p: argparse.ArgumentParser, target_help: str, out: str = "DIR",
                      out_help: str = "output folder") -> None:
    """The training table, its target and the output folder (or file), of 'bin',
    'scorecard' and 'edit'."""
    p.add_argument("data", type=Path, help="CSV file (or Parquet, by extension, with pyarrow)")
    p.add_argument("--target", required=True, metavar="COLUMN", help=target_help)
    p.add_argument("--out", required=True, type=Path, metavar=out, help=out_help)
    p.add_argument("--force", action="store_true", help="replace --out if it exists")


def _binning_arguments(p: argparse.ArgumentParser, scorecard: bool) -> None:
    """The options that shape the bins, shared by 'bin' and 'scorecard' (which bins a binary
    target, so it takes no criterion or target type)."""
    p.add_argument("--columns", action="append", metavar="A,B,...",
                   help="columns to bin (default: all but the target and weight columns)")
    p.add_argument("--categorical", action="append", metavar="A,B,...",
                   help="bin these columns as categories (read as text); text and true/false "
                   "columns are categorical anyway")
    if not scorecard:
        p.add_argument("--criterion", choices=CRITERIA, default="auto",
                       help="split impurity (default: gini for classes, squared_error for "
                       "values)")
        p.add_argument("--target-type", choices=TARGET_TYPES,
                       default="auto", help="how to read the target; whole numbers are classes "
                       "under 'auto', so pass 'continuous' for a count or an amount")
    p.add_argument("--min-gain", type=_non_negative, default=1e-7, metavar="G",
                   help="smallest impurity decrease for a split (default: 1e-7)")
    p.add_argument("--max-depth", type=_or_off(_positive_int), default=None, metavar="D",
                   help="deepest split of a column's tree (default: none)")
    p.add_argument("--max-bins", type=_positive_int, default=10, metavar="N",
                   help="most value bins or category groups per column (default: 10)")
    p.add_argument("--min-bin-size", type=_min_bin_size, default=0.05, metavar="X",
                   help="fewest rows per bin: a count (20) or a fraction of the rows (0.05, "
                   "the default)")
    p.add_argument("--monotonic", choices=TRENDS, metavar="TREND",
                   help="make the event rate (or mean) of numeric columns follow a trend: "
                   + ", ".join(TRENDS))
    p.add_argument("--special", action="append", type=_special, default=[],
                   metavar="COLUMN=VALUE,...",
                   help="values of COLUMN kept in bins of their own, e.g. income=-999,9999 "
                   "(repeatable)")
    p.add_argument("--special-bins", choices=SPECIAL_BINS, default="separate",
                   help="one bin per special value (default) or one for all of a column's")
    p.add_argument("--pos-label", metavar="LABEL",
                   help="the event class of a binary target (default: the second sorted class)")
    p.add_argument("--categorical-method", choices=CATEGORICAL_METHODS, default=None,
                   help="group categories by target order ('ordered'), by one-against-rest "
                   "splits, or 'auto' (the library's default): ordered where it applies")
    p.add_argument("--min-category-size", type=_min_bin_size, default=None, metavar="X",
                   help="categories with fewer rows pool into one 'other' category: a count "
                   "or a fraction of the rows (default: the library's)")
    p.add_argument("--max-pvalue", type=_or_off(_pvalue), default=argparse.SUPPRESS,
                   metavar="P", help="merge adjacent bins whose targets do not differ at this "
                   "significance level; 'none' merges none (the default)")
    p.add_argument("--max-column-pvalue", type=_or_off(_pvalue), default=argparse.SUPPRESS,
                   metavar="P", help="a column whose target does not depend on its values at "
                   "this level keeps one bin; 'none' turns the test off (default: the "
                   "library's, 0.01)")
    p.add_argument("--min-bin-events", type=_or_off(_positive_int), default=argparse.SUPPRESS,
                   metavar="N", help="binary targets: fewest event and non-event rows per bin; "
                   "'none' for no minimum (default: the library's)")
    p.add_argument("--user-splits", type=Path, default=None, metavar="FILE",
                   help="bins fixed by hand: a JSON object from column name to its edges (a "
                   "numeric column) or groups of categories (null for missing), as 'edit' "
                   "exports them; columns it leaves out are binned as usual")
    p.add_argument("--weight", metavar="COLUMN", help="numeric column of row weights")
    p.add_argument("--jobs", type=int, default=None, metavar="N",
                   help="columns fitted in parallel (-1: all cores)")


def _separator(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("the separator is empty")
    if any(c in text for c in '"\r\n'):
        raise argparse.ArgumentTypeError(f"{text!r} holds a quote or a line break")
    return text


def _common(p: argparse.ArgumentParser) -> None:
    p.add_argument("--sep", type=_separator, default=",",
                   help="CSV field separator, read literally even when longer than one "
                   "character (default: ',')")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress output")


# -- progress -----------------------------------------------------------------------------------

class _Progress:
    """Steps over columns: tqdm or a one-line bar on a terminal, plain lines otherwise."""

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

    def step(self, name: str, amount: int = 1) -> None:
        self.done += amount
        if self.mode == "plain":
            print(f"{self.desc}: [{self.done}/{self.total}] {name}".rstrip(), file=self.stream,
                  flush=True)
        elif self._tqdm is not None:
            if name:
                self._tqdm.set_postfix_str(name[:30], refresh=False)
            self._tqdm.update(amount)
        elif self.mode == "bar":
            self._draw(name)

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


def _note(args: argparse.Namespace, text: str) -> None:
    if not args.quiet:
        print(f"{PROG}: {text}", file=sys.stderr, flush=True)


@contextlib.contextmanager
def _fit_warnings(args: argparse.Namespace) -> Iterator[None]:
    """Warnings raised while fitting, printed once each as notes after the fit, in the command
    line's words: a Python warning's file and line mean nothing to a shell user, and the
    estimator's advice names its own parameters rather than the options."""
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    seen: set[str] = set()
    for w in caught:
        text = re.sub(r"\bset target_type=(['\"])(\w+)\1", r"pass --target-type \2",
                      _one_line(w.message))
        text = re.sub(r"\btarget_type=(['\"])(\w+)\1", r"--target-type \2", text)
        if text not in seen:
            seen.add(text)
            _note(args, f"warning: {text}")


# -- reading ------------------------------------------------------------------------------------

# Wider tables than this are refused before pandas parses the header, which alone takes
# about a minute and gigabytes for a million columns.
MAX_COLUMNS = 100_000
# The header's width is counted in this much of the file's start: enough for MAX_COLUMNS
# names of 160 characters.
_HEADER_BYTES = 16 << 20


def _csv_options(sep: str) -> dict[str, Any]:
    """pandas.read_csv arguments reading ``sep`` literally: pandas takes a separator of more
    than one character for a regular expression, and its C engine reads only one-byte
    separators."""
    if len(sep.encode("utf-8")) == 1:
        return {"sep": sep}
    return {"sep": re.escape(sep), "engine": "python"}


def _header_width(path: Path, sep: str) -> int:
    """The number of fields in the first record of the CSV file ``path``, counting at most
    MAX_COLUMNS + 1 and reading at most _HEADER_BYTES."""
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        text = f.read(_HEADER_BYTES)
    end = min((i for i in (text.find("\n"), text.find("\r")) if i >= 0), default=len(text))
    if '"' not in text[:end]:
        return text.count(sep, 0, end) + 1
    # Quoted names may hold the separator and line breaks: a quote opens a field only at its
    # start, and a doubled quote inside one is a literal quote.
    width, quoted, field_start, closed_at = 1, False, 0, -1
    for m in re.finditer('"|\r|\n|' + re.escape(sep), text):
        token = m.group()
        if token == '"':
            if quoted:
                quoted, closed_at = False, m.end()
            elif m.start() in (field_start, closed_at):
                quoted = True
        elif quoted:
            continue
        elif token in ("\r", "\n"):
            break
        else:
            width += 1
            field_start = m.end()
            if width > MAX_COLUMNS:
                break
    return width


def _check_width(path: Path, sep: str) -> None:
    try:
        width = _header_width(path, sep)
    except OSError as e:
        raise UsageError(f"cannot read {str(path)!r}: {_one_line(e.strerror or e)}") from None
    if width > MAX_COLUMNS:
        raise UsageError(f"cannot read {str(path)!r}: its header has more than {MAX_COLUMNS} "
                         f"columns (with --sep {sep!r}); bin fewer columns at a time")


@contextlib.contextmanager
def _csv_errors(path: Path) -> Iterator[None]:
    """pandas' errors of a bad CSV file as one-line UsageErrors naming the file."""
    import pandas as pd
    try:
        yield
    except pd.errors.EmptyDataError:
        raise UsageError(f"cannot read {str(path)!r}: the file is empty") from None
    except UnicodeDecodeError:  # a ValueError too, so caught first
        raise UsageError(f"cannot read {str(path)!r}: it is not UTF-8 text") from None
    except (OSError, ValueError, csv.Error, pd.errors.ParserError) as e:
        raise UsageError(f"cannot read {str(path)!r} as CSV: {_one_line(e)}") from None


def _read_csv(source: Any, path: Path, sep: str, **kw: Any) -> Any:
    """pandas.read_csv of ``source`` (``path`` or a file opened on it) with ``sep`` read
    literally; errors are UsageErrors naming ``path``."""
    import pandas as pd
    options = _csv_options(sep)
    if options.get("engine") == "python":
        kw.pop("low_memory", None)
    with _csv_errors(path):
        return pd.read_csv(source, **options, **kw)


def _parquet_file(path: Path) -> Any:
    """The opened Parquet file, refused when pandas could not hold its columns apart."""
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise UsageError(f"cannot read {str(path)!r}: reading Parquet needs pyarrow "
                         "(pip install pyarrow), or give a CSV file") from None
    try:
        pf = pq.ParquetFile(path)
        names = list(pf.schema_arrow.names)
    except Exception as e:  # pyarrow raises its own error types for corrupt files
        raise UsageError(f"cannot read {str(path)!r} as Parquet: {_one_line(e)}") from None
    if len(names) > MAX_COLUMNS:
        raise UsageError(f"cannot read {str(path)!r}: it has {len(names)} columns, more than "
                         f"{MAX_COLUMNS}; bin fewer columns at a time")
    seen: set[str] = set()
    for n in names:
        if n in seen:
            raise UsageError(f"cannot read {str(path)!r}: it has two columns named {n!r}")
        seen.add(n)
    return pf


def _check_readable(path: Path) -> None:
    if not path.exists():
        raise UsageError(f"cannot read {str(path)!r}: no such file")
    if path.is_dir():
        raise UsageError(f"cannot read {str(path)!r}: it is a folder, not a file")


def read_table(path: Path, sep: str = ",", text_columns: Sequence[str] = ()) -> Any:
    """A CSV or Parquet file as a pandas DataFrame; ``text_columns`` of a CSV are read as text.

    Raises UsageError with a one-line message when the file is missing or unreadable.
    """
    _check_readable(path)
    if path.suffix.lower() in _PARQUET:
        _parquet_file(path)
        import pandas as pd
        try:
            return pd.read_parquet(path, engine="pyarrow")
        except Exception as e:  # pyarrow raises its own error types for corrupt files
            raise UsageError(f"cannot read {str(path)!r} as Parquet: {_one_line(e)}") from None
    _check_width(path, sep)
    # The header first, so that text_columns only names columns that exist.
    header = _read_csv(path, path, sep, nrows=0).columns
    dtype = {c: str for c in text_columns if c in header}
    return _read_csv(path, path, sep, dtype=dtype or None, low_memory=False)


def _missing(kind: str, names: Sequence[str], available: Sequence[str]) -> UsageError:
    shown = ", ".join(repr(n) for n in names[:5]) + (" ..." if len(names) > 5 else "")
    some = ", ".join(repr(str(c)) for c in list(available)[:8])
    more = " ..." if len(available) > 8 else ""
    plural = "s" if len(names) > 1 else ""
    return UsageError(f"{kind} names unknown column{plural} {shown}; the columns are "
                      f"{some}{more}")


def _special_values(df: Any, specials: list[tuple[str, list[str]]], features: list[str],
                    categorical: set[str]) -> dict[str, list[Any]]:
    """The --special values, as numbers for numeric columns and as the column's labels else."""
    import pandas as pd
    out: dict[str, list[Any]] = {}
    for column, values in specials:
        if column not in features:
            if column in df.columns:
                raise UsageError(f"--special names column {column!r}, which is not binned")
            raise _missing("--special", [column], list(df.columns))
        s = df[column]
        parsed: list[Any] = []
        for v in values:
            if column not in categorical or pd.api.types.is_float_dtype(s.dtype):
                try:
                    number = float(v)
                except ValueError:
                    raise UsageError(f"--special {column}={v}: {v!r} is not a number, and "
                                     f"{column!r} is a numeric column") from None
                if not math.isfinite(number):
                    raise UsageError(f"--special {column}={v}: special values must be finite; "
                                     "missing values have a bin of their own")
                parsed.append(number)
            elif pd.api.types.is_bool_dtype(s.dtype):
                if v.lower() not in ("true", "false"):
                    raise UsageError(f"--special {column}={v}: {column!r} holds true/false")
                parsed.append(v.lower() == "true")
            elif pd.api.types.is_integer_dtype(s.dtype):
                try:
                    parsed.append(int(v))
                except ValueError:
                    raise UsageError(f"--special {column}={v}: {v!r} is not a whole number, and "
                                     f"{column!r} holds whole numbers") from None
            else:
                parsed.append(v)
        out.setdefault(column, [])
        out[column] += [p for p in parsed if p not in out[column]]
    return out


def _features(args: argparse.Namespace, df: Any) -> tuple[list[str], list[str], Any, Any]:
    """Checks the column arguments against the table: (features, categorical, y, weight)."""
    import pandas as pd
    names = [str(c) for c in df.columns]
    if not all(isinstance(c, str) for c in df.columns):
        df.columns = names
    if args.target not in names:
        raise _missing("--target", [args.target], names)
    excluded = {args.target}
    weight = None
    if args.weight is not None:
        if args.weight not in names:
            raise _missing("--weight", [args.weight], names)
        if args.weight == args.target:
            raise UsageError("--weight and --target name the same column")
        w = df[args.weight]
        if not pd.api.types.is_numeric_dtype(w.dtype) or pd.api.types.is_bool_dtype(w.dtype):
            raise UsageError(f"--weight column {args.weight!r} is not numeric (dtype {w.dtype}); "
                             "weights must be numbers")
        weight = w
        excluded.add(args.weight)
    columns = _names(args.columns)
    if columns is None:
        features = [c for c in names if c not in excluded]
    else:
        unknown = [c for c in columns if c not in names]
        if unknown:
            raise _missing("--columns", unknown, names)
        clash = [c for c in columns if c in excluded]
        if clash:
            raise UsageError(f"--columns lists {clash[0]!r}, the "
                             f"{'target' if clash[0] == args.target else 'weight'} column")
        features = list(dict.fromkeys(columns))
    if not features:
        raise UsageError("no columns to bin: the table has only the target (and weight) column")
    listed = _names(args.categorical) or []
    unknown = [c for c in listed if c not in names]
    if unknown:
        raise _missing("--categorical", unknown, names)
    outside = [c for c in listed if c not in features]
    if outside:
        raise UsageError(f"--categorical names {outside[0]!r}, which is not among the binned "
                         "columns")
    # Listing a column adds it to the categorical ones; text and true/false columns stay so.
    categorical = [c for c in features if c in listed or _is_text(df[c])]
    return features, categorical, df[args.target], weight


def _label_of(y: Any, text: str) -> Any:
    """--pos-label as a label of the target column: a number for a numeric column, true or
    false for a boolean one, the text itself otherwise."""
    import pandas as pd
    if pd.api.types.is_bool_dtype(y.dtype):
        if text.lower() not in ("true", "false"):
            raise UsageError(f"--pos-label {text!r}: the target holds true/false")
        return text.lower() == "true"
    if pd.api.types.is_numeric_dtype(y.dtype):
        try:
            number = float(text)
        except ValueError:
            raise UsageError(f"--pos-label {text!r} is not a number, and the target holds "
                             "numbers") from None
        return int(number) if number.is_integer() else number
    return text


def _is_text(s: Any) -> bool:
    import pandas as pd
    return pd.api.types.is_bool_dtype(s.dtype) or not pd.api.types.is_numeric_dtype(s.dtype)


# -- writing ------------------------------------------------------------------------------------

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
        raise UsageError(f"{option} {str(path)!r} cannot be resolved: {_one_line(e)}") from None


def _check_inputs(out: Path, real: Path, folder: bool,
                  inputs: Sequence[tuple[str, Path]]) -> None:
    """Refuses an --out that would replace one of the inputs, or, for a folder, delete one
    inside it: the paths are compared resolved (symbolic links, '..'), and --force does not
    override this."""
    for what, path in inputs:
        there = _real_path(path, what)
        if there == real or (not folder and out.exists() and path.exists()
                             and _same_file(out, path)):
            raise UsageError(f"--out {str(out)!r} is {what} {str(path)!r} ({str(there)!r}); "
                             "an input is never replaced, even with --force")
        if folder and there.is_relative_to(real):
            raise UsageError(f"--out {str(out)!r} holds {what} {str(path)!r}; replacing the "
                             "folder would delete an input, even with --force")


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _destination(args: argparse.Namespace, folder: bool,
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


def _parent(real: Path) -> Path:
    """Creates the folder of the resolved ``real``, so that ``new/../out`` creates no ``new``."""
    parent = real.parent
    try:
        parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise OutputError(f"cannot create {str(parent)!r}: {_one_line(e.strerror or e)}") from None
    return parent


# -- bin ----------------------------------------------------------------------------------------

class _Training:
    """The training table as the options read it: features, target, weights, specials."""

    def __init__(self, args: argparse.Namespace, df: Any = None) -> None:
        """Reads the whole table, or takes ``df``, the first chunk of a streamed one, whose
        columns fix the features and their kinds."""
        if df is None:
            df = read_table(args.data, args.sep, _names(args.categorical) or ())
        features, categorical, y, weight = _features(args, df)
        path = getattr(args, "user_splits", None)
        self.user_splits = None if path is None else _user_splits(path)
        self.specials = _special_values(df, args.special, features, set(categorical))
        self.features, self.categorical, self.y = features, categorical, y
        self.streamed = getattr(args, "chunksize", None) is not None
        self.dropped = 0
        self.X, self.y, self.weight = self.rows(args, df)
        self.n_rows = len(self.X)

    def rows(self, args: argparse.Namespace, df: Any) -> tuple[Any, Any, Any]:
        """X, y and the weights of a table or chunk, without rows that have no target."""
        y = df[args.target]
        missing_y = y.isna().to_numpy()
        if missing_y.all() and not self.streamed:
            raise UsageError(f"--target column {args.target!r} has no values")
        if missing_y.any():
            self.dropped += int(missing_y.sum())
            if not self.streamed:
                _note(args, f"left out {self.dropped} rows with no {args.target!r} value")
            df, y = df[~missing_y], y[~missing_y]
        weight = None if args.weight is None else df[args.weight].to_numpy(dtype="float64")
        return df[self.features], y, weight

    def binner_params(self, args: argparse.Namespace) -> dict[str, Any]:
        """The SupervisedBinner settings the options give; those left out take the
        library's defaults."""
        params: dict[str, Any] = dict(
            max_bins=args.max_bins, min_bin_size=args.min_bin_size, min_gain=args.min_gain,
            max_depth=args.max_depth, categorical_features=self.categorical, n_jobs=args.jobs)
        for name in ("criterion", "target_type"):
            if hasattr(args, name):
                params[name] = getattr(args, name)
        if args.monotonic is not None:
            params["monotonic_trend"] = args.monotonic
        for name in ("categorical_method", "min_category_size"):
            if getattr(args, name) is not None:
                params[name] = getattr(args, name)
        for name in ("max_pvalue", "max_column_pvalue", "min_bin_events"):
            if hasattr(args, name):
                params[name] = getattr(args, name)
        if args.pos_label is not None:
            params["pos_label"] = _label_of(self.y, args.pos_label)
        if self.specials:
            params.update(special_values=self.specials, special_bins=args.special_bins)
        if self.user_splits is not None:
            params["user_splits"] = self.user_splits
        return params

    def describe(self, args: argparse.Namespace, what: str) -> str:
        return f"{args.data.name}: {self.n_rows} rows, {len(self.features)} {what}, target " \
            f"{args.target!r}" + ("" if args.weight is None else f", weights {args.weight!r}")


def _user_splits(path: Path) -> dict[str, Any]:
    d = _read_json(path)
    if not isinstance(d, dict):
        raise UsageError(f"--user-splits {str(path)!r} holds a JSON {type(d).__name__}; it "
                         "needs an object from column name to edges or groups of categories")
    return d


def _training_inputs(args: argparse.Namespace) -> list[tuple[str, Path]]:
    """The files a fitting command reads, which its --out must never replace."""
    inputs = [("the data file", args.data)]
    if args.user_splits is not None:
        inputs.append(("the --user-splits file", args.user_splits))
    return inputs


def _fitted(args: argparse.Namespace, data: _Training) -> SupervisedBinner:
    """A SupervisedBinner fitted to the whole table, as the options say."""
    from ._estimator import SupervisedBinner
    _note(args, f"fitting {len(data.features)} columns of {data.n_rows} rows against "
                f"{args.target!r}")
    try:
        with _fit_warnings(args):
            return SupervisedBinner(**data.binner_params(args)).fit(data.X, data.y, data.weight)
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot bin {str(args.data)!r}: {_one_line(e)}") from None


def _run_bin(args: argparse.Namespace) -> int:
    out: Path = args.out
    inputs = _training_inputs(args)
    real = _destination(args, True, inputs)
    if not args.no_plots:
        try:
            import matplotlib
        except ImportError:
            raise UsageError("the plots need matplotlib (pip install matplotlib); pass "
                             "--no-plots to write the rest without them") from None
        matplotlib.use("Agg")  # files only: never open a window or need a display
    started = time.perf_counter()
    if args.chunksize is None:
        data = _Training(args)
        binner = _fitted(args, data)
    else:
        with _fit_warnings(args):
            data, binner = _fit_streamed(args)
    _note(args, f"fitted in {time.perf_counter() - started:.1f} s")
    event = binner.fitted_binning_.target.event_class
    if event is not None:
        _note(args, f"event class (WoE, event rate): {event!r}")

    _parent(real)
    with written_atomically(real, folder=True) as tmp:
        _write_outputs(binner, tmp, args, data)
        # Another process may have created --out meanwhile: check again before replacing.
        _destination(args, True, inputs)
    print(out / "report.html")
    return 0


def _text_columns(args: argparse.Namespace) -> list[str]:
    """The columns to read as text in every chunk: those listed with --categorical and those
    that the first chunk's rows hold as text, so that a later chunk of digits stays text."""
    listed = _names(args.categorical) or []
    if args.data.suffix.lower() in _PARQUET or not args.data.is_file():
        return listed
    _check_width(args.data, args.sep)
    head = _read_csv(args.data, args.data, args.sep, nrows=args.chunksize,
                     dtype={c: str for c in listed} or None)
    return listed + [str(c) for c in head.columns if c not in listed and _is_text(head[c])]


def _target_classes(args: argparse.Namespace, first_y: Any) -> list[Any] | None:
    """Every label of the target column, read from the file alone (one column, chunk by
    chunk), so that a file sorted by its target, whose first chunk holds one class, streams
    too; None for a real-valued target."""
    import numpy as np
    if getattr(args, "target_type", "auto") == "continuous" or \
            getattr(args, "criterion", "auto") in REGRESSION_CRITERIA:
        return None
    values = first_y.to_numpy()
    if values.dtype.kind == "f" and not np.all(values == np.floor(values)):
        return None
    if args.data.suffix.lower() in _PARQUET:
        import pyarrow.parquet as pq
        column = pq.read_table(args.data, columns=[args.target]).column(0)
        labels = set(column.unique().drop_null().to_pylist())
    else:
        labels = set()
        parts = _read_csv(args.data, args.data, args.sep, usecols=[args.target],
                          chunksize=args.chunksize)
        while True:
            with _csv_errors(args.data):
                part = next(parts, None)
            if part is None:
                break
            labels.update(part[args.target].dropna().unique().tolist())
    if any(isinstance(v, float) and not v.is_integer() for v in labels):
        return None
    try:
        return sorted(labels) if len(labels) > 1 else None
    except TypeError:  # text in some chunks, numbers in others: partial_fit names the clash
        return None


def _fit_streamed(args: argparse.Namespace) -> tuple[_Training, SupervisedBinner]:
    """'bin --chunksize': bins grown from statistics gathered chunk by chunk (partial_fit), so
    that memory holds one chunk and the statistics."""
    from ._estimator import SupervisedBinner
    chunks = read_chunks(args.data, args.chunksize, args.sep, _text_columns(args), args.quiet)
    first = next(chunks, None)
    if first is None:
        raise UsageError(f"cannot read {str(args.data)!r}: the file has no rows")
    first.columns = [str(c) for c in first.columns]
    data = _Training(args, first)
    binner = SupervisedBinner(**data.binner_params(args))
    classes = _target_classes(args, data.y)
    _note(args, f"fitting {len(data.features)} columns against {args.target!r}, "
                f"{args.chunksize} rows at a time")
    try:
        if data.n_rows:
            binner.partial_fit(data.X, data.y, data.weight, classes=classes)
            classes = None
        data.X = data.y = data.weight = None   # one chunk at a time
        for df in chunks:
            df.columns = [str(c) for c in df.columns]
            X, y, w = data.rows(args, df)
            if len(X):
                binner.partial_fit(X, y, w, classes=classes)
                data.n_rows += len(X)
                classes = None
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot bin {str(args.data)!r}: {_one_line(e)}") from None
    if not data.n_rows:
        raise UsageError(f"--target column {args.target!r} has no values")
    if data.dropped:
        _note(args, f"left out {data.dropped} rows with no {args.target!r} value")
    return data, binner


def _run_scorecard(args: argparse.Namespace) -> int:
    out: Path = args.out
    inputs = _training_inputs(args)
    real = _destination(args, True, inputs)
    data = _Training(args)
    from ._estimator import SupervisedBinner
    from ._scorecard import Scorecard
    binner = SupervisedBinner(encode="woe", cv=args.cv, random_state=0,
                              **data.binner_params(args))
    card = Scorecard(binner, pdo=args.pdo, base_score=args.base_score, base_odds=args.base_odds,
                     rounding=args.rounding, min_iv=args.min_iv,
                     max_correlation=args.max_correlation)
    _note(args, f"fitting a scorecard of {len(data.features)} columns of {len(data.X)} rows "
                f"against {args.target!r}")
    started = time.perf_counter()
    try:
        with _fit_warnings(args):
            card.fit(data.X, data.y, data.weight)
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot fit a scorecard to {str(args.data)!r}: {_one_line(e)}") from None
    _note(args, f"fitted in {time.perf_counter() - started:.1f} s: "
                f"{card.selected_.size} of {len(data.features)} columns scored, "
                f"event class {card.binner_.fitted_binning_.target.event_class!r}, "
                f"KS {card.ks_:.3f}, Gini {card.gini_:.3f} on the training rows")

    _parent(real)
    with written_atomically(real, folder=True) as tmp:
        card.points_table().to_csv(tmp / "points.csv", index=False)
        card.selection_.to_csv(tmp / "selection.csv", index=False)
        with open(tmp / "scorecard.sql", "w", encoding="utf-8") as f:
            # The file name is user text: repr escapes line breaks and every other character
            # that is not printable, so it cannot end the comment.
            f.write(f"-- Total points of the scorecard fitted on {args.data.name!r};"
                    " every row gets a score (NULL and unseen categories score as their "
                    "bins).\n")
            f.write(card.to_sql() + "\n")
        with open(tmp / "scorecard.json", "w", encoding="utf-8") as f:
            json.dump(card.to_dict(), f, indent=1)
            f.write("\n")
        _note(args, "writing report.html")
        card.write_report(tmp / "report.html",
                          title=args.title or f"Scorecard of {args.data.name}",
                          data_description=data.describe(args, "columns"))
        _destination(args, True, inputs)
    print(out / "report.html")
    return 0


def _run_edit(args: argparse.Namespace) -> int:
    out: Path = args.out
    inputs = _training_inputs(args)
    real = _destination(args, False, inputs)
    data = _Training(args)
    binner = _fitted(args, data)
    from ._editor import editor_html
    _note(args, f"writing {out.name}")
    try:
        page = editor_html(binner, data.X, data.y, data.weight, fine_bins=args.fine_bins,
                           title=args.title or f"Bins of {args.data.name}")
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot edit the bins of {str(args.data)!r}: {_one_line(e)}") from None
    _parent(real)
    with written_atomically(real) as tmp:
        tmp.write_text(page, encoding="utf-8")
        _destination(args, False, inputs)
    print(out)
    return 0


def _write_outputs(binner: SupervisedBinner, folder: Path, args: argparse.Namespace,
                   data: _Training) -> None:
    record = binner.fitted_binning_
    features = data.features
    stems = safe_file_names(features)
    with open(folder / "binning.json", "w", encoding="utf-8") as f:
        json.dump(binner.to_dict(), f, indent=1)
        f.write("\n")
    summary = record.summary()
    stem_of = dict(zip(features, stems))
    summary["table"] = [f"tables/{stem_of[c]}.csv" for c in summary["feature"]]
    if not args.no_plots:
        summary["plot"] = [f"plots/{stem_of[c]}.png" for c in summary["feature"]]
    summary.to_csv(folder / "summary.csv", index=False)

    (folder / "tables").mkdir()
    save: Callable[[Any, Path], None] | None = None
    if not args.no_plots:
        from ._plots import plot_binning, plot_information_values
        (folder / "plots").mkdir()
        save = _save_figure
        save(plot_information_values(record), folder / "ranking.png")
    progress = _Progress(len(features), "tables" + ("" if args.no_plots else " and plots"),
                         sys.stderr, args.quiet)
    try:
        for j, (name, stem) in enumerate(zip(features, stems)):
            record.binning_table(j).to_csv(folder / "tables" / f"{stem}.csv", index=False)
            if save is not None:
                save(plot_binning(record, j), folder / "plots" / f"{stem}.png")
            progress.step(name)
    finally:
        progress.close()

    from ._report import write_report
    _note(args, "writing report.html")
    described = data.describe(args, "binned columns")
    write_report(record, folder / "report.html",
                 title=args.title or f"Binning of {args.data.name}",
                 data_description=described, params=binner.get_params())


def _save_figure(fig: Any, path: Path) -> None:
    fig.savefig(path, dpi=100)
    import matplotlib.pyplot as plt  # figures made through pyplot stay alive until closed
    plt.close(fig)


# -- apply --------------------------------------------------------------------------------------

def _read_json(path: Path) -> Any:
    if not path.is_file():
        raise UsageError(f"cannot read {str(path)!r}: " +
                         ("it is a folder, not a file" if path.is_dir() else "no such file"))
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except RecursionError:
        raise UsageError(f"cannot read {str(path)!r} as JSON: it is nested too deeply") from None
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise UsageError(f"cannot read {str(path)!r} as JSON: {_one_line(e)}") from None


# What a loader raises on a document that is not what it claims: a wrong type or value, a
# missing field, or nesting too deep to walk.
_DOCUMENT_ERRORS = (KeyError, IndexError, ValueError, TypeError, RecursionError)


def _is_scorecard(d: Any) -> bool:
    from ._scorecard import _FORMAT
    return isinstance(d, dict) and d.get("format") == _FORMAT


def _load_binner(path: Path, d: Any, encode: str | None) -> SupervisedBinner:
    from ._estimator import SupervisedBinner
    if not isinstance(d, dict) or "params" not in d or not isinstance(d["params"], dict):
        raise UsageError(f"{str(path)!r} is not a binning written by 'bin' or to_dict")
    try:
        binner = SupervisedBinner.from_dict(d)
    except _DOCUMENT_ERRORS as e:
        raise UsageError(f"{str(path)!r} is not a binning written by 'bin' or to_dict "
                         f"({type(e).__name__}: {_one_line(e)})") from None
    target = binner.fitted_binning_.target
    if encode == "woe" and (target.kind != "binary" or target.n_outputs != 1):
        raise UsageError(f"--encode woe needs a binning of one binary target, but "
                         f"{str(path)!r} was fitted on a {target.kind} target; use "
                         "--encode target or ordinal")
    if encode is not None:
        binner.set_params(encode="ordinal" if encode == "label" else encode)
    return binner


def _apply_input(args: argparse.Namespace, binner: SupervisedBinner
                 ) -> tuple[Iterator[Any], list[str]]:
    """The table to apply ``binner`` to, read so that its columns match the fitted ones: one
    frame, or with --chunksize a stream of frames of that many rows."""
    from ._binning import CategoricalBinning
    out: Path = args.out
    if out.suffix.lower() in _PARQUET:
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise UsageError("writing Parquet needs pyarrow (pip install pyarrow); give an "
                             "--out ending in .csv") from None
    names = [str(n) for n in getattr(binner, "feature_names_in_", [])]
    if len(names) != binner.n_features_in_:
        raise UsageError(f"{str(args.binning)!r} was fitted without column names, so the "
                         "columns of the data cannot be matched to it")
    # Categories learned as text are read as text, so that "01" stays "01" and a column that
    # happens to hold only digits still matches its labels.
    text = [c.name for c in binner.fitted_binning_.columns
            if isinstance(c.binning, CategoricalBinning)
            and any(isinstance(v, str) for v in c.binning.categories)]
    frames = iter([read_table(args.data, args.sep, text)]) if args.chunksize is None else \
        read_chunks(args.data, args.chunksize, args.sep, text, args.quiet)
    first = next(frames, None)
    if first is None:
        raise UsageError(f"cannot read {str(args.data)!r}: the file has no rows")

    def checked() -> Iterator[Any]:
        for df in itertools.chain([first], frames):
            df.columns = [str(c) for c in df.columns]
            absent = [n for n in names if n not in df.columns]
            if absent:
                raise UsageError(f"{str(args.data)!r} lacks the binned column"
                                 f"{'s' if len(absent) > 1 else ''} "
                                 + ", ".join(repr(n) for n in absent[:5])
                                 + (" ..." if len(absent) > 5 else ""))
            yield df
    return checked(), names


def read_chunks(path: Path, rows: int, sep: str = ",", text_columns: Sequence[str] = (),
                quiet: bool = True) -> Iterator[Any]:
    """A CSV or Parquet file as pandas DataFrames of ``rows`` rows each, with progress over
    the file's bytes (CSV) or rows (Parquet); memory holds about one chunk."""
    _check_readable(path)
    if path.suffix.lower() in _PARQUET:
        pf = _parquet_file(path)
        progress = _Progress(pf.metadata.num_rows, "rows", sys.stderr, quiet, unit="row")
        try:
            for batch in pf.iter_batches(batch_size=rows):
                progress.step("", batch.num_rows)
                yield batch.to_pandas()
        except UsageError:
            raise
        except Exception as e:  # pyarrow raises its own error types for corrupt files
            raise UsageError(f"cannot read {str(path)!r} as Parquet: {_one_line(e)}") from None
        finally:
            progress.close()
        return
    _check_width(path, sep)
    size = path.stat().st_size
    header = _read_csv(path, path, sep, nrows=0).columns
    dtype = {c: str for c in text_columns if c in header}
    progress = _Progress(size, "bytes", sys.stderr, quiet, unit="B")
    with open(path, "rb") as f:
        try:
            done = 0
            reader = _read_csv(f, path, sep, dtype=dtype or None, chunksize=rows)
            while True:
                with _csv_errors(path):
                    chunk = next(reader, None)
                if chunk is None:
                    break
                at = min(f.tell(), size)  # the parser reads ahead by its buffer: near enough
                progress.step("", at - done)
                done = at
                yield chunk
        finally:
            progress.close()


def _write_table(args: argparse.Namespace, frames: Iterator[Any]) -> None:
    """Writes the frames one after another into --out, atomically, holding one at a time."""
    out: Path = args.out
    real = _destination(args, False, _apply_inputs(args))
    _parent(real)
    with written_atomically(real) as tmp:
        if out.suffix.lower() in _PARQUET:
            import pyarrow as pa
            import pyarrow.parquet as pq
            writer = None
            try:
                for frame in frames:
                    table = pa.Table.from_pandas(frame, preserve_index=False)
                    if writer is None:
                        writer = pq.ParquetWriter(tmp, table.schema)
                    writer.write_table(table.cast(writer.schema))
            finally:
                if writer is not None:
                    writer.close()
        else:
            with open(tmp, "w", encoding="utf-8", newline="") as f:
                for k, frame in enumerate(frames):
                    _write_csv(frame, f, args.sep, header=k == 0)
        _destination(args, False, _apply_inputs(args))
    print(out)


def _apply_inputs(args: argparse.Namespace) -> list[tuple[str, Path]]:
    return [("the binning file", args.binning), ("the data file", args.data)]


def _write_csv(frame: Any, f: TextIO, sep: str, header: bool) -> None:
    """``frame`` as CSV rows separated by ``sep``, which may be longer than the one character
    pandas writes: the cells are formatted by pandas, then joined, quoted where they hold the
    separator, a quote or a line break."""
    if len(sep) == 1:
        frame.to_csv(f, index=False, sep=sep, header=header)
        return
    import io
    text = io.StringIO()
    frame.to_csv(text, index=False, header=header)
    text.seek(0)
    special = re.compile("[\"\r\n]|" + re.escape(sep))
    for row in csv.reader(text):
        f.write(sep.join('"' + c.replace('"', '""') + '"' if special.search(c) else c
                         for c in row) + "\n")


def _apply_scorecard(args: argparse.Namespace, d: dict[str, Any]) -> int:
    from ._scorecard import Scorecard
    if args.encode is not None:
        raise UsageError(f"--encode is for binnings; {str(args.binning)!r} is a scorecard, "
                         "which writes points")
    try:
        card = Scorecard.from_dict(d)
    except _DOCUMENT_ERRORS as e:
        raise UsageError(f"{str(args.binning)!r} is not a scorecard written by 'scorecard' or "
                         f"to_dict ({type(e).__name__}: {_one_line(e)})") from None
    frames, names = _apply_input(args, card.binner_)
    _note(args, f"scoring {str(args.data)!r}")
    _write_table(args, (_scored(args, card, df, names) for df in frames))
    return 0


def _scored(args: argparse.Namespace, card: Any, df: Any, names: list[str]) -> Any:
    import pandas as pd
    event = card.binner_.fitted_binning_.target.event
    try:
        scored = pd.DataFrame({"points": card.points(df[names]),
                               "event_probability": card.predict_proba(df[names])[:, event]})
        if args.reasons:
            scored = pd.concat([scored, card.reasons(df[names], args.reasons)], axis=1)
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot score {str(args.data)!r}: {_one_line(e)}") from None
    return pd.concat([df.reset_index(drop=True), scored], axis=1) if args.keep_columns \
        else scored


def _run_apply(args: argparse.Namespace) -> int:
    _destination(args, False, _apply_inputs(args))
    d = _read_json(args.binning)
    if _is_scorecard(d):
        return _apply_scorecard(args, d)
    if args.reasons is not None:
        raise UsageError(f"--reasons is for scorecards; {str(args.binning)!r} is a binning")
    binner = _load_binner(args.binning, d, args.encode)
    frames, names = _apply_input(args, binner)
    _note(args, f"encoding {len(names)} columns of {str(args.data)!r}")
    _write_table(args, (_encoded(args, binner, df, names) for df in frames))
    return 0


def _encoded(args: argparse.Namespace, binner: SupervisedBinner, df: Any, names: list[str]
             ) -> Any:
    import numpy as np
    import pandas as pd
    record = binner.fitted_binning_
    try:
        encoded = binner.transform(df[names])
        out_names = [str(n) for n in binner.get_feature_names_out()]
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot encode {str(args.data)!r}: {_one_line(e)}") from None
    widths = ([int(k) for k in record.n_bins] if binner.encode == "onehot"
              else [encoded.shape[1] // max(len(names), 1)] * len(names))
    pieces: dict[str, Any] = {}
    start = 0
    for j, (name, width) in enumerate(zip(names, widths)):
        block = encoded[:, start:start + width]
        cols = out_names[start:start + width]
        start += width
        if args.encode == "label":
            labels = np.asarray(record.columns[j].binning.labels(), dtype=object)
            pieces[name] = pd.DataFrame({cols[0]: labels[block[:, 0].astype(np.int64)]})
        elif binner.encode in ("ordinal", "onehot"):
            pieces[name] = pd.DataFrame(block.astype(np.int64), columns=cols)
        else:
            pieces[name] = pd.DataFrame(block, columns=cols)
    order = list(df.columns) if args.keep_columns else names
    parts = [pieces[c] if c in pieces else df[[c]].reset_index(drop=True) for c in order]
    return pd.concat(parts, axis=1)


# -- entry point --------------------------------------------------------------------------------

def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit code."""
    args = build_parser().parse_args(argv)
    try:
        with _terminated_as_exception():
            return int(args.run(args))
    except UsageError as e:
        print(f"{PROG} {args.command}: error: {_one_line(e)}", file=sys.stderr)
        return 2
    except OutputError as e:
        print(f"{PROG} {args.command}: error: {_one_line(e)}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f" {e.filename!r}" if getattr(e, "filename", None) else ""
        print(f"{PROG} {args.command}: error: cannot write{where}: {_one_line(e.strerror or e)}",
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG} {args.command}: interrupted", file=sys.stderr)
        return 130
    except _Terminated:
        print(f"{PROG} {args.command}: terminated", file=sys.stderr)
        return 128 + signal.SIGTERM


class _Terminated(BaseException):
    """SIGTERM, raised where the program is so that the temporaries of a write are removed
    on the way out, as they are on Ctrl-C."""


@contextlib.contextmanager
def _terminated_as_exception() -> Iterator[None]:
    import threading
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread may set signal handlers
        return

    def raise_terminated(signum: int, frame: Any) -> None:
        raise _Terminated

    before = signal.signal(signal.SIGTERM, raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, before)
