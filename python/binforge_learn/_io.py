"""Tables in and out of the command line: CSV and Parquet files (or a folder of Parquet files)
read whole or chunk by chunk, tables and JSON written, and every reader's errors as one-line
UsageErrors naming the file.
"""
from __future__ import annotations

import contextlib
import csv
import ctypes
import io
import json
import re
import sys
from pathlib import Path
from typing import Any, Iterator, Sequence, TextIO

from ._console import Progress, UsageError, one_line

PARQUET = (".parquet", ".pq")
# Wider tables than this are refused before pandas parses the header, which alone takes
# about a minute and gigabytes for a million columns.
MAX_COLUMNS = 100_000
# The header's width is counted in this much of the file's start: enough for MAX_COLUMNS
# names of 160 characters.
_HEADER_BYTES = 16 << 20


def is_parquet(path: Path) -> bool:
    """Whether ``path`` is read as Parquet: by its extension, or as a folder of such files."""
    return path.suffix.lower() in PARQUET or path.is_dir()


# -- CSV --------------------------------------------------------------------------------------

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


def check_width(path: Path, sep: str) -> None:
    try:
        width = _header_width(path, sep)
    except OSError as e:
        raise UsageError(f"cannot read {str(path)!r}: {one_line(e.strerror or e)}") from None
    if width > MAX_COLUMNS:
        raise UsageError(f"cannot read {str(path)!r}: its header has more than {MAX_COLUMNS} "
                         f"columns (with --sep {sep!r}); bin fewer columns at a time")


@contextlib.contextmanager
def csv_errors(path: Path) -> Iterator[None]:
    """pandas' errors of a bad CSV file as one-line UsageErrors naming the file."""
    import pandas as pd
    try:
        yield
    except pd.errors.EmptyDataError:
        raise UsageError(f"cannot read {str(path)!r}: the file is empty") from None
    except UnicodeDecodeError:  # a ValueError too, so caught first
        raise UsageError(f"cannot read {str(path)!r}: it is not UTF-8 text") from None
    except (OSError, ValueError, csv.Error, pd.errors.ParserError) as e:
        raise UsageError(f"cannot read {str(path)!r} as CSV: {one_line(e)}") from None


def read_csv(source: Any, path: Path, sep: str, **kw: Any) -> Any:
    """pandas.read_csv of ``source`` (``path`` or a file opened on it) with ``sep`` read
    literally; errors are UsageErrors naming ``path``."""
    import pandas as pd
    options = _csv_options(sep)
    if options.get("engine") == "python":
        kw.pop("low_memory", None)
    with csv_errors(path):
        return pd.read_csv(source, **options, **kw)


def _csv_dtypes(path: Path, sep: str, text_columns: Sequence[str]) -> dict[str, Any] | None:
    # The header first, so that text_columns only names columns that exist.
    check_width(path, sep)
    header = read_csv(path, path, sep, nrows=0).columns
    return {c: str for c in text_columns if c in header} or None


# -- Parquet ----------------------------------------------------------------------------------

def _parquet_file(path: Path, shown: Path) -> Any:
    """The opened Parquet file, refused when pandas could not hold its columns apart."""
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise UsageError(f"cannot read {str(shown)!r}: reading Parquet needs pyarrow "
                         "(pip install pyarrow), or give a CSV file") from None
    try:
        # pre_buffer=False: a row group read is not kept in a read-ahead cache, so reading a
        # file group by group holds one group.
        pf = pq.ParquetFile(path, pre_buffer=False)
        names = list(pf.schema_arrow.names)
    except Exception as e:  # pyarrow raises its own error types for corrupt files
        raise UsageError(f"cannot read {str(path)!r} as Parquet: {one_line(e)}") from None
    if len(names) > MAX_COLUMNS:
        raise UsageError(f"cannot read {str(path)!r}: it has {len(names)} columns, more than "
                         f"{MAX_COLUMNS}; bin fewer columns at a time")
    seen: set[str] = set()
    for n in names:
        if n in seen:
            raise UsageError(f"cannot read {str(path)!r}: it has two columns named {n!r}")
        seen.add(n)
    return pf


def parquet_files(path: Path) -> list[Any]:
    """The opened Parquet files of ``path``: the file itself, or every *.parquet file of a
    folder in name order, all of one schema."""
    if not path.is_dir():
        return [_parquet_file(path, path)]
    names = sorted(p for p in path.iterdir() if p.suffix.lower() in PARQUET and p.is_file())
    if not names:
        raise UsageError(f"cannot read {str(path)!r}: the folder holds no .parquet files")
    files = [_parquet_file(p, path) for p in names]
    schema = files[0].schema_arrow
    for p, f in zip(names[1:], files[1:]):
        if not f.schema_arrow.equals(schema):
            theirs = f.schema_arrow
            differ = [n for n in dict.fromkeys([*schema.names, *theirs.names])
                      if n not in schema.names or n not in theirs.names
                      or schema.field(n).type != theirs.field(n).type]
            raise UsageError(f"cannot read {str(path)!r}: {p.name!r} has other columns than "
                             f"{names[0].name!r} (differing: "
                             + ", ".join(repr(n) for n in differ[:5])
                             + (" ..." if len(differ) > 5 else "")
                             + "); every file of the folder needs the same columns and types")
    return files


@contextlib.contextmanager
def _parquet_errors(path: Path) -> Iterator[None]:
    try:
        yield
    except UsageError:
        raise
    except Exception as e:  # pyarrow raises its own error types for corrupt files
        raise UsageError(f"cannot read {str(path)!r} as Parquet: {one_line(e)}") from None


def row_groups(path: Path, columns: Sequence[str] | None = None) -> Iterator[Any]:
    """The row groups of a Parquet file or folder as pyarrow Tables, one at a time.

    A group is read column by column: decoding all at once holds every column's pages and
    buffers beside the decoded group, about twice the group's size more. The file's pandas
    metadata (an index, say) is kept, as a read of the whole group keeps it."""
    import pyarrow as pa
    for pf in parquet_files(path):
        names = list(pf.schema_arrow.names) if columns is None else list(columns)
        for i in range(pf.num_row_groups):
            with _parquet_errors(path):
                box = [pa.table([pf.read_row_group(i, columns=[n], use_threads=False).column(0)
                                 for n in names], names=names)
                       .replace_schema_metadata(pf.schema_arrow.metadata)]
            yield box.pop()


# Below, a value yielded is first put in a list ``box`` and popped as it is yielded: no name
# of the generator holds it while the caller does, so that once the caller drops a chunk,
# memory holds the next one alone.

def _parquet_chunks(path: Path, rows: int, columns: Sequence[str] | None,
                    progress: Progress) -> Iterator[Any]:
    """pandas frames of ``rows`` rows (the last may be shorter): small row groups are joined
    and large ones sliced, so that a chunk is never much more than ``rows`` rows."""
    import pyarrow as pa
    pending: list[Any] = []
    held = 0
    for group in row_groups(path, columns):
        pending.append(group)
        del group
        held += pending[-1].num_rows
        if held < rows:
            continue
        table = pa.concat_tables(pending) if len(pending) > 1 else pending[0]
        pending.clear()
        start, held = 0, table.num_rows
        while held >= rows:
            box = [_to_pandas(path, table.slice(start, rows))]
            start, held = start + rows, held - rows
            if not held:
                table = None  # used up: its Arrow data is freed before the chunk's fit
            progress.step("", rows)
            yield box.pop()
        if held:
            pending.append(table.slice(start))
        del table
    if held:
        progress.step("", held)
        yield _to_pandas(path, pa.concat_tables(pending) if len(pending) > 1 else pending[0])


def release_freed() -> None:
    """Hands freed memory back to the system, before a chunk's fit: that of reading it, and of
    the previous chunk and its fit. The allocators keep freed pages for reuse, and a stream
    of chunks fragments them, so that the resident size would climb well above a chunk's."""
    pa = sys.modules.get("pyarrow")
    if pa is not None:
        pa.default_memory_pool().release_unused()
    if sys.platform.startswith("linux"):
        try:
            ctypes.CDLL(None).malloc_trim(0)
        except (OSError, AttributeError):  # not glibc
            pass


def _to_pandas(path: Path, table: Any) -> Any:
    with _parquet_errors(path):
        return table.to_pandas(split_blocks=True)


# -- reading ----------------------------------------------------------------------------------

def check_readable(path: Path) -> None:
    if not path.exists():
        raise UsageError(f"cannot read {str(path)!r}: no such file")
    if path.is_dir() and not any(p.suffix.lower() in PARQUET for p in path.iterdir()):
        raise UsageError(f"cannot read {str(path)!r}: it is a folder, not a file (a folder "
                         "is read when it holds .parquet files)")


def projection(path: Path, wanted: Sequence[str]) -> list[str] | None:
    """``wanted``, in the file's order, for a Parquet file to read alone (a CSV parser reads
    every field anyway); None, every column, for a CSV file or when the file lacks one of
    them, so that the caller names what is missing."""
    if not is_parquet(path):
        return None
    header = list(parquet_files(path)[0].schema_arrow.names)
    if not set(wanted) <= set(header):
        return None
    return [c for c in header if c in set(wanted)]


def read_table(path: Path, sep: str = ",", text_columns: Sequence[str] = ()) -> Any:
    """A CSV or Parquet file (or a folder of Parquet files) as a pandas DataFrame;
    ``text_columns`` of a CSV are read as text.

    Raises UsageError with a one-line message when the file is missing or unreadable.
    """
    check_readable(path)
    if is_parquet(path):
        import pyarrow as pa
        files = parquet_files(path)
        with _parquet_errors(path):
            tables = [pf.read() for pf in files]
            return (pa.concat_tables(tables) if len(tables) > 1 else tables[0]).to_pandas()
    dtype = _csv_dtypes(path, sep, text_columns)
    return read_csv(path, path, sep, dtype=dtype, low_memory=False)


def read_chunks(path: Path, rows: int, sep: str = ",", text_columns: Sequence[str] = (),
                quiet: bool = True, columns: Sequence[str] | None = None) -> Iterator[Any]:
    """A CSV or Parquet file (or folder) as pandas DataFrames of ``rows`` rows each, with
    progress over the rows (and for CSV the bytes); memory holds about one chunk.
    ``columns`` (see :func:`projection`) limits what is read of a Parquet file."""
    check_readable(path)
    if is_parquet(path):
        total = sum(pf.metadata.num_rows for pf in parquet_files(path))
        progress = Progress(total, "rows", sys.stderr, quiet, unit="row")
        try:
            yield from _parquet_chunks(path, rows, columns, progress)
        finally:
            progress.close()
        return
    dtype = _csv_dtypes(path, sep, text_columns)
    size = path.stat().st_size
    progress = Progress(size, "bytes", sys.stderr, quiet, unit="B")
    with open(path, "rb") as f:
        try:
            done = read = 0
            reader = read_csv(f, path, sep, dtype=dtype, chunksize=rows)
            while True:
                with csv_errors(path):
                    box = [next(reader, None)]
                if box[0] is None:
                    break
                at = min(f.tell(), size)  # the parser reads ahead by its buffer: near enough
                read += len(box[0])
                progress.step("", at - done, postfix=f"{read:,} rows")
                done = at
                yield box.pop()
        finally:
            progress.close()


def read_json(path: Path) -> Any:
    if not path.is_file():
        raise UsageError(f"cannot read {str(path)!r}: " +
                         ("it is a folder, not a file" if path.is_dir() else "no such file"))
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except RecursionError:
        raise UsageError(f"cannot read {str(path)!r} as JSON: it is nested too deeply") from None
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise UsageError(f"cannot read {str(path)!r} as JSON: {one_line(e)}") from None


# -- writing ----------------------------------------------------------------------------------

def write_json(d: Any, path: Path) -> None:
    with open(path, "w", encoding="utf-8") as f:
        json.dump(d, f, indent=1)
        f.write("\n")


def write_frames(frames: Iterator[Any], path: Path, parquet: bool, sep: str) -> None:
    """Writes the frames one after another into ``path`` (Parquet or CSV), holding one at a
    time; every frame takes the first one's column types."""
    if parquet:
        import pyarrow as pa
        import pyarrow.parquet as pq
        writer = None
        try:
            for frame in frames:
                table = pa.Table.from_pandas(frame, preserve_index=False)
                if writer is None:
                    writer = pq.ParquetWriter(path, table.schema)
                writer.write_table(table.cast(writer.schema))
        finally:
            if writer is not None:
                writer.close()
        return
    with open(path, "w", encoding="utf-8", newline="") as f:
        for k, frame in enumerate(frames):
            _write_csv(frame, f, sep, header=k == 0)


def _write_csv(frame: Any, f: TextIO, sep: str, header: bool) -> None:
    """``frame`` as CSV rows separated by ``sep``, which may be longer than the one character
    pandas writes: the cells are formatted by pandas, then joined, quoted where they hold the
    separator, a quote or a line break."""
    if len(sep) == 1:
        frame.to_csv(f, index=False, sep=sep, header=header)
        return
    text = io.StringIO()
    frame.to_csv(text, index=False, header=header)
    text.seek(0)
    special = re.compile("[\"\r\n]|" + re.escape(sep))
    for row in csv.reader(text):
        f.write(sep.join('"' + c.replace('"', '""') + '"' if special.search(c) else c
                         for c in row) + "\n")
