"""The commands of the command line: 'bin', 'scorecard' and 'edit' fit and write their
outputs, 'apply' encodes or scores a table. Each takes the parsed arguments and returns the
path to show for its output; problems are raised as UsageError or OutputError for ``main``
to print."""
from __future__ import annotations

import argparse
import contextlib
import itertools
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterator, Sequence

from ._choices import ENCODINGS
from ._console import Progress, UsageError, fit_warnings, note, one_line
from ._files import written_atomically
from ._io import PARQUET, projection, read_chunks, read_json, read_table, write_frames, \
    write_json
from ._paths import destination, make_parent, safe_file_names
from ._training import Training, data_input, fit_streamed, fitted, training_inputs

if TYPE_CHECKING:
    from ._estimator import SupervisedBinner

# What 'apply' can write: the binner's encodings, and each bin's label.
APPLY_ENCODINGS = (ENCODINGS[0], "label", *ENCODINGS[1:])


@contextlib.contextmanager
def _replacing(args: argparse.Namespace, real: Path, folder: bool,
               inputs: Sequence[tuple[str, Path]]) -> Iterator[Path]:
    """A temporary to write, which replaces --out (resolved: ``real``) when complete."""
    make_parent(real)
    with written_atomically(real, folder=folder) as tmp:
        yield tmp
        # Another process may have created --out meanwhile: check again before replacing.
        destination(args, folder, inputs)


def _checked_out(args: argparse.Namespace, folder: bool
                 ) -> tuple[Path, list[tuple[str, Path]]]:
    """--out resolved and checked, before a fit that it could waste; and the inputs."""
    inputs = training_inputs(args)
    return destination(args, folder, inputs), inputs


# -- bin, scorecard, edit ------------------------------------------------------------------------

def run_bin(args: argparse.Namespace) -> Path:
    real, inputs = _checked_out(args, True)
    if not args.no_plots:
        try:
            import matplotlib
        except ImportError:
            raise UsageError("the plots need matplotlib (pip install matplotlib); pass "
                             "--no-plots to write the rest without them") from None
        matplotlib.use("Agg")  # files only: never open a window or need a display
    started = time.perf_counter()
    if args.chunksize is None:
        data = Training(args)
        binner = fitted(args, data)
    else:
        with fit_warnings() as caught:
            data, binner = fit_streamed(args, caught)
    note(args, f"fitted {data.n_rows} rows in {time.perf_counter() - started:.1f} s")
    event = binner.fitted_binning_.target.event_class
    if event is not None:
        note(args, f"event class (WoE, event rate): {event!r}")

    with _replacing(args, real, True, inputs) as tmp:
        _write_outputs(binner, tmp, args, data)
    return args.out / "report.html"


def _text_event(args: argparse.Namespace, y: Any) -> None:
    """Refuses text labels without --pos-label before fitting: a scorecard's points reward
    the non-event, so the event is never taken from the labels' sort order."""
    import numpy as np

    from ._target import _natural, text_labels
    if args.pos_label is not None:
        return
    labels = _natural(np.asarray(y.unique(), dtype=object))
    if labels.size == 2 and text_labels(labels):
        first, second = sorted(map(str, labels.tolist()))
        raise UsageError(f"--target {args.target!r} holds the labels {first!r} and "
                         f"{second!r}: name the event class (the bad outcome, which scores "
                         f"fewer points) with --pos-label, e.g. --pos-label {first}")


def run_scorecard(args: argparse.Namespace) -> Path:
    real, inputs = _checked_out(args, True)
    data = Training(args)
    _text_event(args, data.y)
    from ._estimator import SupervisedBinner
    from ._scorecard import Scorecard
    binner = SupervisedBinner(encode="woe", cv=args.cv, random_state=0,
                              **data.binner_params(args))
    card = Scorecard(binner, pdo=args.pdo, base_score=args.base_score, base_odds=args.base_odds,
                     rounding=args.rounding, min_iv=args.min_iv,
                     max_correlation=args.max_correlation)
    note(args, f"fitting a scorecard of {len(data.features)} columns of {len(data.X)} rows "
               f"against {args.target!r}")
    started = time.perf_counter()
    try:
        with fit_warnings():
            card.fit(data.X, data.y, data.weight)
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot fit a scorecard to {str(args.data)!r}: {one_line(e)}") from None
    note(args, f"fitted in {time.perf_counter() - started:.1f} s: "
               f"{card.selected_.size} of {len(data.features)} columns scored, "
               f"event class {card.binner_.fitted_binning_.target.event_class!r}, "
               f"KS {card.ks_:.3f}, Gini {card.gini_:.3f} on the training rows")

    with _replacing(args, real, True, inputs) as tmp:
        card.points_table().to_csv(tmp / "points.csv", index=False)
        card.selection_.to_csv(tmp / "selection.csv", index=False)
        with open(tmp / "scorecard.sql", "w", encoding="utf-8") as f:
            # The file name is user text: repr escapes line breaks and every other character
            # that is not printable, so it cannot end the comment.
            f.write(f"-- Total points of the scorecard fitted on {args.data.name!r};"
                    " every row gets a score (NULL and unseen categories score as their "
                    "bins).\n")
            f.write(card.to_sql() + "\n")
        write_json(card.to_dict(), tmp / "scorecard.json")
        note(args, "writing report.html")
        # The training rows give the report its score views (distribution, gains, ROC, KS).
        card.write_report(tmp / "report.html", X_train=data.X, y_train=data.y,
                          title=args.title or f"Scorecard of {args.data.name}",
                          data_description=data.describe(args, "columns"))
    return args.out / "report.html"


def run_edit(args: argparse.Namespace) -> Path:
    real, inputs = _checked_out(args, False)
    data = Training(args)
    binner = fitted(args, data)
    from ._editor import editor_html
    note(args, f"writing {args.out.name}")
    try:
        page = editor_html(binner, data.X, data.y, data.weight, fine_bins=args.fine_bins,
                           title=args.title or f"Bins of {args.data.name}")
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot edit the bins of {str(args.data)!r}: {one_line(e)}") from None
    with _replacing(args, real, False, inputs) as tmp:
        tmp.write_text(page, encoding="utf-8")
    return args.out


def _write_outputs(binner: SupervisedBinner, folder: Path, args: argparse.Namespace,
                   data: Training) -> None:
    record = binner.fitted_binning_
    features = data.features
    stems = safe_file_names(features)
    write_json(binner.to_dict(), folder / "binning.json")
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
    progress = Progress(len(features), "tables" + ("" if args.no_plots else " and plots"),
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
    note(args, "writing report.html")
    described = data.describe(args, "binned columns")
    write_report(record, folder / "report.html",
                 title=args.title or f"Binning of {args.data.name}",
                 data_description=described, params=binner.get_params())


def _save_figure(fig: Any, path: Path) -> None:
    fig.savefig(path, dpi=100)
    import matplotlib.pyplot as plt  # figures made through pyplot stay alive until closed
    plt.close(fig)


# -- apply --------------------------------------------------------------------------------------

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
                         f"({type(e).__name__}: {one_line(e)})") from None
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
    if out.suffix.lower() in PARQUET:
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
    if args.chunksize is None:
        frames = iter([read_table(args.data, args.sep, text)])
    else:
        read = None if args.keep_columns else projection(args.data, names)
        frames = read_chunks(args.data, args.chunksize, args.sep, text, args.quiet, read)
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


def _apply_inputs(args: argparse.Namespace) -> list[tuple[str, Path]]:
    return [("the binning file", args.binning), data_input(args)]


def _write_table(args: argparse.Namespace, frames: Iterator[Any]) -> Path:
    """Writes the frames one after another into --out, atomically, holding one at a time."""
    out: Path = args.out
    inputs = _apply_inputs(args)
    with _replacing(args, destination(args, False, inputs), False, inputs) as tmp:
        write_frames(frames, tmp, out.suffix.lower() in PARQUET, args.sep)
    return out


def _apply_scorecard(args: argparse.Namespace, d: dict[str, Any]) -> Path:
    from ._scorecard import Scorecard
    if args.encode is not None:
        raise UsageError(f"--encode is for binnings; {str(args.binning)!r} is a scorecard, "
                         "which writes points")
    try:
        card = Scorecard.from_dict(d)
    except _DOCUMENT_ERRORS as e:
        raise UsageError(f"{str(args.binning)!r} is not a scorecard written by 'scorecard' or "
                         f"to_dict ({type(e).__name__}: {one_line(e)})") from None
    frames, names = _apply_input(args, card.binner_)
    note(args, f"scoring {str(args.data)!r}")
    return _write_table(args, (_scored(args, card, df, names) for df in frames))


def _scored(args: argparse.Namespace, card: Any, df: Any, names: list[str]) -> Any:
    import pandas as pd
    event = card.binner_.fitted_binning_.target.event
    try:
        scored = pd.DataFrame({"points": card.points(df[names]),
                               "event_probability": card.predict_proba(df[names])[:, event]})
        if args.reasons:
            scored = pd.concat([scored, card.reasons(df[names], args.reasons)], axis=1)
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot score {str(args.data)!r}: {one_line(e)}") from None
    return pd.concat([df.reset_index(drop=True), scored], axis=1) if args.keep_columns \
        else scored


def run_apply(args: argparse.Namespace) -> Path:
    destination(args, False, _apply_inputs(args))
    d = read_json(args.binning)
    if _is_scorecard(d):
        return _apply_scorecard(args, d)
    if args.reasons is not None:
        raise UsageError(f"--reasons is for scorecards; {str(args.binning)!r} is a binning")
    binner = _load_binner(args.binning, d, args.encode)
    frames, names = _apply_input(args, binner)
    note(args, f"encoding {len(names)} columns of {str(args.data)!r}")
    return _write_table(args, (_encoded(args, binner, df, names) for df in frames))


def _encoded(args: argparse.Namespace, binner: SupervisedBinner, df: Any, names: list[str]
             ) -> Any:
    import numpy as np
    import pandas as pd
    record = binner.fitted_binning_
    try:
        encoded = binner.transform(df[names])
        out_names = [str(n) for n in binner.get_feature_names_out()]
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot encode {str(args.data)!r}: {one_line(e)}") from None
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
