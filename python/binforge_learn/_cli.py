"""Command line: ``python -m binforge_learn bin`` fits and reports, ``edit`` writes a page to
move the bins by hand, ``apply`` encodes new data.

Exit codes: 0 on success; 2 when the arguments or the input data are at fault (one line on
stderr names the problem, no traceback); 1 when the output cannot be written; 130 when
interrupted. Outputs are written to a temporary sibling of the destination and renamed at the
end, so a failed run leaves the destination as it was.

This module holds the options and ``main``; the commands are in ``_commands`` and
``_training``, tables in and out in ``_io``, output paths in ``_paths``.
"""
from __future__ import annotations

import argparse
import contextlib
import math
import signal
import sys
from pathlib import Path
from typing import Any, Callable, Iterator, NoReturn, Sequence

from ._about import __version__
from ._commands import APPLY_ENCODINGS, run_apply, run_bin, run_edit, run_scorecard
from ._console import PROG, OutputError, UsageError, one_line
from ._params import RULES


class _Parser(argparse.ArgumentParser):
    # argparse prints the whole usage block before its message; one line naming the problem
    # (and where to read more) is easier to spot in a script's log.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {one_line(message)} (see {self.prog} --help)\n")


_DATA_HELP = "CSV file, or Parquet (by extension, with pyarrow), or a folder of Parquet files"


# -- argument types -----------------------------------------------------------------------------
# The text of an option becomes a value here; whether the binner allows the value is its own
# rule (RULES), so that the command line and the estimator never disagree.

def _whole(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None


def _float(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        return math.nan


def _count_or_share(text: str) -> int | float:
    # A row count when whole, else a fraction: "20" rows, "0.05" of the rows.
    try:
        return int(text)
    except ValueError:
        return _float(text)


def _real(text: str) -> float:
    v = _float(text)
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


def _or_off(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    # "none" (or "off") turns a guard off, as None does in Python.
    def parsed(text: str) -> Any:
        return None if text.strip().lower() in ("none", "off") else parse(text)
    return parsed


def _param(name: str, parse: Callable[[str], Any], problem: str,
           off: bool = False) -> Callable[[str], Any]:
    """The option of the binner's parameter ``name``: its text parsed, and the value held to
    the parameter's rule; with ``off``, "none" (or "off") is None."""
    checked = _checked(parse, RULES[name].allows, problem)
    return _or_off(checked) if off else checked


def _choices(name: str) -> list[str]:
    """The values the option of the binner's parameter ``name`` chooses from."""
    choices = RULES[name].choices
    assert choices is not None
    return [c for c in choices if c is not None]


_positive_int = _checked(_whole, lambda v: v >= 1, "must be at least 1")
_positive_real = _checked(_real, lambda v: v > 0, "must be above 0")
_non_negative = _checked(_real, lambda v: v >= 0, "must be at least 0")
_correlation = _checked(_real, lambda v: 0 <= v <= 1, "is not a correlation in [0, 1]")
_fine_bins = _checked(_positive_int, lambda v: v >= 2, "must be at least 2")
_SIZE = "is neither a row count (whole number >= 1) nor a fraction in (0, 1)"
_PVALUE = "is not a p-value in (0, 1], nor 'none'"
_min_bin_size = _param("min_bin_size", _count_or_share, _SIZE)
_min_category_size = _param("min_category_size", _count_or_share, _SIZE)
_max_bins = _param("max_bins", _whole, "must be at least 1")
_max_depth = _param("max_depth", _whole, "must be at least 1", off=True)
_min_bin_events = _param("min_bin_events", _whole, "must be at least 1", off=True)
_min_gain = _param("min_gain", _real, "must be at least 0")
_max_pvalue = _param("max_pvalue", _float, _PVALUE, off=True)
_max_column_pvalue = _param("max_column_pvalue", _float, _PVALUE, off=True)
_min_event_rate_diff = _param("min_event_rate_diff", _real, "is not a difference in [0, 1)")
_method = _param("method", str.strip, "is not a method: choose " + " or ".join(
    repr(c) for c in _choices("method")))
_max_distinct = _param("max_distinct", _whole, "must be at least 2, or 'none'", off=True)
_folds = _param("cv", _whole, "folds: give at least 2, or 'none'", off=True)


def _special(text: str) -> tuple[str, list[str]]:
    column, sep, values = text.partition("=")
    items = [v.strip() for v in values.split(",")]
    if not sep or not column.strip() or not any(items):
        raise argparse.ArgumentTypeError(f"{text!r} is not of the form COLUMN=VALUE[,VALUE...]")
    if not all(items):
        raise argparse.ArgumentTypeError(f"{text!r} has an empty value")
    return column.strip(), items


# Each command's line in the overview and its description in its own --help.
_ABOUT: dict[str, dict[str, Any]] = {
    "bin": dict(
        help="fit bins and write a report, tables, plots and the binning as JSON",
        description="Fit bins of every column of DATA against --target and write into --out: "
        "report.html, tables/<column>.csv (one binning table per column), binning.json (the "
        "fitted binning, read by 'apply' and SupervisedBinner.from_dict), summary.csv (columns "
        "ranked by strength, with their file names), plots/<column>.png and ranking.png.",
        epilog="Column names in file names keep letters, digits, '.', '_' and '-'; summary.csv "
        "maps every column to its files."),
    "scorecard": dict(
        help="fit a points scorecard of a binary target and write its points "
        "table, SQL and report",
        description="Bin every column of DATA against the binary --target, fit a logistic "
        "regression on the bins' WoE and scale it to points. Writes into --out: points.csv "
        "(the points of every bin), scorecard.sql (one SQL expression for the total points), "
        "scorecard.json (read by 'apply' and Scorecard.from_dict), selection.csv (which "
        "columns are scored, and why others are not) and report.html."),
    "edit": dict(
        help="fit bins of a binary target and write a page to move them by hand, "
        "which exports them for --user-splits",
        description="Fit bins of every column of DATA against the binary --target, as 'bin' "
        "does, and write --out: one self-contained HTML page showing every column's bins and "
        "finer ones (the leaves of a finer tree, or the categories), where bins are merged, "
        "cut at a finer edge or regrouped by clicking while counts, event rates, WoE and IV "
        "follow. The page exports the edited bins as user_splits.json, which --user-splits of "
        "'bin', 'scorecard' and 'edit' reads."),
    "apply": dict(
        help="encode a table with a binning.json written by 'bin', or score it with "
        "a scorecard.json written by 'scorecard'",
        description="Read a binning written by 'bin' (or SupervisedBinner.to_dict) and write "
        "DATA's binned columns, encoded, to --out; or read a scorecard written by 'scorecard' "
        "(or Scorecard.to_dict) and write every row's points and event probability."),
}


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Supervised binning of the columns of a table against "
                     "a target, from the command line.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{bin,scorecard,edit,apply}")

    b = sub.add_parser("bin", **_ABOUT["bin"])
    _table_and_folder(b, "the column to bin against")
    _binning_arguments(b, scorecard=False)
    b.add_argument("--chunksize", type=_positive_int, default=None, metavar="ROWS",
                   help="read this many rows at a time and grow the bins from statistics "
                   "gathered chunk by chunk, in bounded memory, with progress over the file "
                   "(default: the whole table at once). Real bin medians are then left out")
    b.add_argument("--max-distinct", type=_max_distinct, default=argparse.SUPPRESS,
                   metavar="N", help="with --chunksize: most distinct values kept exactly per "
                   "numeric column, beyond which values are pooled into fine buckets; 'none' "
                   "keeps every one, in memory that grows with them (default: the library's)")
    b.add_argument("--no-plots", action="store_true",
                   help="skip the PNG plots (no matplotlib needed)")
    _common(b, run_bin, title="title of the HTML report")

    c = sub.add_parser("scorecard", **_ABOUT["scorecard"])
    _table_and_folder(c, "the binary column to score")
    c.add_argument("--pdo", type=_positive_real, default=20.0, metavar="P",
                   help="points that double the odds (default: 20)")
    c.add_argument("--base-score", type=_real, default=600.0, metavar="S",
                   help="the score at --base-odds (default: 600)")
    c.add_argument("--base-odds", type=_positive_real, default=50.0, metavar="O",
                   help="good:bad odds at --base-score (default: 50)")
    c.add_argument("--rounding", action="store_true", help="whole points per bin")
    c.add_argument("--cv", type=_folds, default=5, metavar="K",
                   help="folds of the cross-fitted WoE the regression learns from (default: "
                   "5; 'none' fits it on WoE learned from all rows)")
    c.add_argument("--min-iv", type=_or_off(_non_negative), default=0.02, metavar="IV",
                   help="leave out columns of lower IV (default: 0.02; 'none' keeps all)")
    c.add_argument("--max-correlation", type=_or_off(_correlation), default=0.7, metavar="R",
                   help="of two columns whose WoE correlate beyond R, leave out the weaker "
                   "(default: 0.7; 'none' for no cap)")
    _binning_arguments(c, scorecard=True)
    _common(c, run_scorecard, title="title of the HTML report")

    e = sub.add_parser("edit", **_ABOUT["edit"])
    _table_and_folder(e, "the binary column to bin against", out="FILE",
                      out_help="output HTML page")
    _binning_arguments(e, scorecard=False)
    e.add_argument("--fine-bins", type=_fine_bins, default=50, metavar="N",
                   help="most fine bins per numeric column (default: 50)")
    _common(e, run_edit, title="title of the page")

    a = sub.add_parser("apply", **_ABOUT["apply"])
    a.add_argument("binning", type=Path, help="binning.json or scorecard.json")
    a.add_argument("data", type=Path, help=_DATA_HELP)
    a.add_argument("--out", required=True, type=Path, metavar="FILE",
                   help="output CSV (Parquet when it ends in .parquet)")
    a.add_argument("--force", action="store_true", help="replace --out if it exists")
    a.add_argument("--encode", choices=APPLY_ENCODINGS,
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
    _common(a, run_apply)
    return parser


def _table_and_folder(p: argparse.ArgumentParser, target_help: str, out: str = "DIR",
                      out_help: str = "output folder") -> None:
    """The training table, its target and the output folder (or file), of 'bin',
    'scorecard' and 'edit'."""
    p.add_argument("data", type=Path, help=_DATA_HELP)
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
        p.add_argument("--criterion", choices=_choices("criterion"), default="auto",
                       help="split impurity (default: gini for classes, squared_error for "
                       "values)")
        p.add_argument("--target-type", choices=_choices("target_type"),
                       default="auto", help="how to read the target; whole numbers are classes "
                       "under 'auto', so pass 'continuous' for a count or an amount")
    p.add_argument("--min-gain", type=_min_gain, default=1e-7, metavar="G",
                   help="smallest impurity decrease for a split (default: 1e-7)")
    p.add_argument("--max-depth", type=_max_depth, default=None, metavar="D",
                   help="deepest split of a column's tree (default: none)")
    p.add_argument("--max-bins", type=_max_bins, default=10, metavar="N",
                   help="most value bins or category groups per column (default: 10)")
    p.add_argument("--min-bin-size", type=_min_bin_size, default=0.05, metavar="X",
                   help="fewest rows per bin: a count (20) or a fraction of the rows (0.05, "
                   "the default)")
    p.add_argument("--monotonic", choices=_choices("monotonic_trend"), metavar="TREND",
                   help="make the event rate (or mean) of numeric columns follow a trend: "
                   + ", ".join(_choices("monotonic_trend")))
    p.add_argument("--special", action="append", type=_special, default=[],
                   metavar="COLUMN=VALUE,...",
                   help="values of COLUMN kept in bins of their own, e.g. income=-999,9999 "
                   "(repeatable)")
    p.add_argument("--special-bins", choices=_choices("special_bins"), default="separate",
                   help="one bin per special value (default) or one for all of a column's")
    p.add_argument("--pos-label", metavar="LABEL",
                   help="the event class of a binary target (default: the second sorted class)")
    p.add_argument("--categorical-method", choices=_choices("categorical_method"), default=None,
                   help="group categories by target order ('ordered'), by one-against-rest "
                   "splits, or 'auto' (the library's default): ordered where it applies")
    p.add_argument("--min-category-size", type=_min_category_size, default=None, metavar="X",
                   help="categories with fewer rows pool into one 'other' category: a count "
                   "or a fraction of the rows (default: the library's)")
    p.add_argument("--max-pvalue", type=_max_pvalue, default=argparse.SUPPRESS,
                   metavar="P", help="merge adjacent bins whose targets do not differ at this "
                   "significance level; 'none' merges none (the default)")
    p.add_argument("--max-column-pvalue", type=_max_column_pvalue, default=argparse.SUPPRESS,
                   metavar="P", help="a column whose target does not depend on its values at "
                   "this level keeps one bin; 'none' turns the test off (default: the "
                   "library's, 0.01)")
    p.add_argument("--method", type=_method, default=argparse.SUPPRESS,
                   metavar="{" + ",".join(_choices("method")) + "}",
                   help="'optimal' (the default): the best merge of a tree's fine bins, at a "
                   "bin count that holds out of sample; 'tree': the tree's own bins, merged "
                   "afterwards by the guards and the trend")
    p.add_argument("--min-event-rate-diff", type=_min_event_rate_diff,
                   default=argparse.SUPPRESS, metavar="D",
                   help="binary targets, method 'optimal': least difference of event rate "
                   "between neighbouring bins (default: 0)")
    p.add_argument("--min-bin-events", type=_min_bin_events, default=argparse.SUPPRESS,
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


def _common(p: argparse.ArgumentParser, run: Callable[[argparse.Namespace], Path],
            title: str | None = None) -> None:
    """The options every command takes (and --title where it writes a page), and the
    function that runs it."""
    if title is not None:
        p.add_argument("--title", default=None, help=title)
    p.add_argument("--sep", type=_separator, default=",",
                   help="CSV field separator, read literally even when longer than one "
                   "character (default: ',')")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress output (warnings about the data are still printed)")
    p.set_defaults(run=run)



# -- entry point --------------------------------------------------------------------------------

def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit code."""
    args = build_parser().parse_args(argv)
    try:
        with _terminated_as_exception():
            print(args.run(args))
            return 0
    except UsageError as e:
        print(f"{PROG} {args.command}: error: {one_line(e)}", file=sys.stderr)
        return 2
    except OutputError as e:
        print(f"{PROG} {args.command}: error: {one_line(e)}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f" {e.filename!r}" if getattr(e, "filename", None) else ""
        print(f"{PROG} {args.command}: error: cannot write{where}: {one_line(e.strerror or e)}",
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
