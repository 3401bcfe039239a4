"""ColumnStatistics as bytes: the ``.npz`` that ``to_bytes`` writes, read back without pickles
and without trusting its declared sizes; and the checks that any statistics must pass."""
from __future__ import annotations

import io
import json
from typing import Any

import numpy as np

from ._binning import _category_from, _json_category
from ._buckets import FULL_BITS
from ._validate import json_depth, sequence

SUMS = ("rows", "weight", "class_weight", "class_rows", "sum_y", "sum_y2")
PAIRS = ("pair_key", "pair_y", "pair_rows", "pair_weight")
_FORMAT = "binforge_learn.ColumnStatistics/1"

# Per array but the keys: its dtype and number of dimensions, as building and merging make it.
_DTYPES = {"rows": (np.int64, 1), "weight": (np.float64, 1), "class_weight": (np.float64, 3),
           "class_rows": (np.int64, 3), "sum_y": (np.float64, 2), "sum_y2": (np.float64, 2),
           "min_y": (np.float64, 2), "max_y": (np.float64, 2), "pair_key": (np.int64, 1),
           "pair_y": (np.float64, 2), "pair_rows": (np.int64, 1), "pair_weight": (np.float64, 1)}
# The arrays of the bytes besides those, and the keys as either kind of column stores them.
_FILE_DTYPES = {**_DTYPES, "format": (np.uint8, 1), "categorical": (np.bool_, 0),
                "mantissa_bits": (np.int64, 0)}
_KEY_DTYPES = (np.dtype(np.float32), np.dtype(np.uint8))
# Deflate packs at most about 1032 bytes into one: a member claiming more than that many bytes
# per stored byte lies about its size, and is refused before anything is read.
_DEFLATE_RATIO = 1032
_NOT_TO_BYTES = "from_bytes needs the output of ColumnStatistics.to_bytes"
_NOT_STATISTICS = "the data is not valid statistics (the output of ColumnStatistics.to_bytes)"


def npz_bytes(arrays: dict[str, np.ndarray], keys: np.ndarray, categorical: bool,
              bits: int) -> bytes:
    """The ``.npz`` of statistics of these arrays (categories written as JSON text)."""
    if categorical:
        arrays["keys"] = np.frombuffer(json.dumps([_json_category(k) for k in keys])
                                       .encode("utf-8"), dtype=np.uint8)
    buf = io.BytesIO()
    arrays["format"] = np.frombuffer(_FORMAT.encode(), dtype=np.uint8)
    arrays["categorical"] = np.asarray(categorical)
    arrays["mantissa_bits"] = np.asarray(bits)
    save: Any = np.savez_compressed  # its stubs read a keyword array as allow_pickle
    save(buf, **arrays)
    return buf.getvalue()


def statistics_arrays(data: Any) -> tuple[dict[str, np.ndarray], int]:
    """The arrays (categories as objects) and the mantissa bits of bytes that ``npz_bytes``
    wrote, to be checked together by :func:`check_fields` once built."""
    arrays = _read_npz(data)
    del arrays["format"]  # read and compared first
    for name in ("categorical", "keys", "rows", "weight"):
        if name not in arrays:
            raise ValueError(f"not valid statistics: the array {name!r} is missing")
    categorical = bool(arrays.pop("categorical"))
    bits = int(arrays.pop("mantissa_bits", FULL_BITS))
    if categorical:
        arrays["keys"] = _category_keys(arrays["keys"])
    elif arrays["keys"].dtype != np.float32:
        raise ValueError(f"keys has dtype {arrays['keys'].dtype}; a numeric column's keys "
                         "are float32")
    return arrays, bits


def check_fields(keys: Any, fields: dict[str, Any], bits: Any) -> None:
    """Refuse arrays that no building or merging makes: of other dtypes or shapes than
    their kind, negative or non-finite counts and weights, unsorted or repeated keys,
    pairs of keys that are not there. ValueError naming the array."""
    if not isinstance(bits, (int, np.integer)) or isinstance(bits, bool) \
            or not 0 <= bits <= FULL_BITS:
        raise ValueError(f"mantissa_bits={bits!r} is out of range 0..{FULL_BITS}")
    if not isinstance(keys, np.ndarray) or keys.ndim != 1:
        raise ValueError("keys must be an array of one dimension")
    n = keys.size
    if keys.dtype == object:  # categories
        if bits != FULL_BITS:
            raise ValueError(f"mantissa_bits={bits}: a categorical column's keys are its "
                             "categories, never coarsened")
        # Python equality, as merging joins categories.
        if len(dict.fromkeys(keys.tolist())) != n:
            raise ValueError("keys lists a category twice")
    else:
        if keys.dtype != np.float32:
            raise ValueError(f"keys has dtype {keys.dtype}; expected float32")
        nan = np.isnan(keys)
        finite = keys[~nan]
        if nan.sum() > 1 or nan.any() and not nan[-1] or not np.isfinite(finite).all() \
                or np.any(finite[1:] <= finite[:-1]):
            raise ValueError("keys must be distinct finite float32 values, ascending, "
                             "with one NaN (missing) key at most, last")
    for name, a in fields.items():
        if a is None:
            continue
        want = _DTYPES[name]
        if not isinstance(a, np.ndarray) or a.dtype != want[0] or a.ndim != want[1]:
            got = f"{a.dtype}, {a.ndim} dimension(s)" if isinstance(a, np.ndarray) else \
                type(a).__name__
            raise ValueError(f"{name} must be {np.dtype(want[0])} of {want[1]} "
                             f"dimension(s); got {got}")
    for name in ("rows", "weight"):
        if fields[name] is None or fields[name].shape != (n,):
            raise ValueError(f"{name} must have one entry per key ({n})")
    groups = [("class_weight", "class_rows"), ("sum_y", "sum_y2", "min_y", "max_y"), PAIRS]
    for group in groups:
        if len({fields[g] is None for g in group}) != 1:
            raise ValueError(f"{', '.join(group)} come together or not at all")
    n_out = None
    if fields["class_weight"] is not None:
        if fields["sum_y"] is not None:
            raise ValueError("statistics hold either class weights or sums of y, not both")
        shape = fields["class_weight"].shape
        if shape[1] != n or 0 in shape or fields["class_rows"].shape != shape:
            raise ValueError(f"class_weight has shape {shape} and class_rows "
                             f"{fields['class_rows'].shape}; both need (outputs, {n} keys, "
                             "classes)")
        n_out = shape[0]
    if fields["sum_y"] is not None:
        shape = fields["sum_y"].shape
        if shape[1] != n or shape[0] == 0 \
                or any(fields[g].shape != shape for g in ("sum_y2", "min_y", "max_y")):
            raise ValueError(f"sum_y, sum_y2, min_y and max_y need the shape (outputs, {n} "
                             "keys)")
        n_out = shape[0]
    for name in ("rows", "class_rows", "pair_rows"):
        if fields[name] is not None and (fields[name] < 0).any():
            raise ValueError(f"{name} holds a negative count")
    for name in ("weight", "class_weight", "pair_weight"):
        a = fields[name]
        if a is not None and not (np.isfinite(a).all() and (a >= 0).all()):
            raise ValueError(f"{name} must be finite and >= 0")
    for name in ("sum_y", "sum_y2", "min_y", "max_y", "pair_y"):
        if fields[name] is not None and np.isnan(fields[name]).any():
            raise ValueError(f"{name} holds NaN")
    if fields["sum_y2"] is not None and (fields["sum_y2"] < 0).any():
        raise ValueError("sum_y2 holds a negative sum of squares")
    if fields["min_y"] is not None and (fields["min_y"] > fields["max_y"]).any():
        raise ValueError("min_y exceeds max_y")
    if fields["pair_key"] is not None:
        p = fields["pair_key"].size
        if n_out is None:
            raise ValueError("pairs need the statistics of a target")
        if fields["pair_y"].shape != (n_out, p) or fields["pair_rows"].shape != (p,) \
                or fields["pair_weight"].shape != (p,):
            raise ValueError(f"pair_y, pair_rows and pair_weight need one entry per pair "
                             f"({p}), pair_y one row per output ({n_out})")
        if p and (fields["pair_key"].min() < 0 or fields["pair_key"].max() >= n
                  or np.any(np.diff(fields["pair_key"]) < 0)):
            raise ValueError(f"pair_key must hold key positions in 0..{n - 1}, ascending")


def _read_npz(data: Any) -> dict[str, np.ndarray]:
    """The arrays of an ``.npz`` of :meth:`ColumnStatistics.to_bytes`, read without pickles
    and without trusting a declared size: each member's header must describe exactly the
    bytes the member holds, and those no more than its compressed bytes can."""
    import zipfile
    import zlib
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"from_bytes takes bytes, not {type(data).__name__}")
    data = bytes(data)
    name = "the archive"
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            infos = zf.infolist()
            names = [i.filename for i in infos]
            if len(set(names)) != len(names) or len(names) > len(_FILE_DTYPES) + 1:
                raise ValueError(f"{_NOT_STATISTICS}: its members repeat or are too many")
            if "format.npy" not in names:
                raise ValueError(_NOT_TO_BYTES)
            out: dict[str, np.ndarray] = {}
            # The format first: other data is refused as such before its arrays are read.
            for info in sorted(infos, key=lambda i: i.filename != "format.npy"):
                name = info.filename
                out[name.removesuffix(".npy")] = _read_member(zf, info, len(data))
                if name == "format.npy" and out["format"].tobytes() != _FORMAT.encode():
                    raise ValueError(_NOT_TO_BYTES)
            return out
    except (zipfile.BadZipFile, zlib.error, EOFError, OSError, KeyError, RuntimeError,
            NotImplementedError, SyntaxError) as e:
        # zipfile's own messages may quote whole headers: kept short.
        raise ValueError(f"{_NOT_STATISTICS}; reading {name[:60]!r}: {type(e).__name__}: "
                         f"{str(e)[:120]}") from None


def _read_member(zf: Any, info: Any, available: int) -> np.ndarray:
    import zipfile
    field = info.filename.removesuffix(".npy")
    if not info.filename.endswith(".npy") or field not in {*_FILE_DTYPES, "keys"}:
        raise ValueError(f"{_NOT_STATISTICS}: unknown member {info.filename[:60]!r}")
    ratio = {zipfile.ZIP_STORED: 1, zipfile.ZIP_DEFLATED: _DEFLATE_RATIO}.get(info.compress_type)
    if ratio is None or info.compress_size > available \
            or info.file_size > ratio * info.compress_size + 1024:
        raise ValueError(f"{_NOT_STATISTICS}: {field} declares {info.file_size} bytes, more "
                         f"than its {info.compress_size} stored bytes can hold")
    with zf.open(info) as f:
        try:
            version = np.lib.format.read_magic(f)
            read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else \
                np.lib.format.read_array_header_2_0
            shape, fortran, dtype = read_header(f)
        except ValueError as e:  # NumPy's message may quote the whole header
            raise ValueError(f"{_NOT_STATISTICS}: {field} has no valid array header "
                             f"({str(e)[:120]})") from None
        want = _KEY_DTYPES if field == "keys" else (np.dtype(_FILE_DTYPES[field][0]),)
        ndim = 1 if field == "keys" else _FILE_DTYPES[field][1]
        if dtype not in want or len(shape) != ndim:
            raise ValueError(f"{field} is {dtype} of {len(shape)} dimension(s); expected "
                             f"{' or '.join(map(str, want))} of {ndim}")
        nbytes = int(np.prod(shape, dtype=np.float64)) * dtype.itemsize
        if f.tell() + nbytes != info.file_size:
            raise ValueError(f"{_NOT_STATISTICS}: {field} declares the shape {shape}, which "
                             f"its {info.file_size} bytes do not hold")
        buf = bytearray(nbytes)
        view, got = memoryview(buf), 0
        while got < nbytes:
            step = f.readinto(view[got:])
            if not step:
                raise ValueError(f"{_NOT_STATISTICS}: {field} ends early")
            got += step
        if f.read(1):  # also where the member's checksum is compared
            raise ValueError(f"{_NOT_STATISTICS}: {field} runs past its shape")
    a = np.frombuffer(buf, dtype=dtype)
    return a.reshape(shape, order="F" if fortran else "C")


def _category_keys(raw: np.ndarray) -> np.ndarray:
    """A categorical column's keys from their JSON text."""
    try:
        text = raw.tobytes().decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("keys is not UTF-8 text of categories") from None
    if json_depth(text) > 2:
        raise ValueError("keys is nested deeper than a list of categories")
    try:
        values = json.loads(text)
    except ValueError:
        raise ValueError("keys is not JSON text of categories") from None
    items = sequence(values, "keys")
    keys = np.empty(len(items), dtype=object)
    keys[:] = [_category_from(c, f"keys[{i}]") for i, c in enumerate(items)]
    return keys
