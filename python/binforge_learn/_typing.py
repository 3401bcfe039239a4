"""Types of the inputs that the public methods accept, for their annotations and the API pages.

The table libraries are imported by type checkers only: at run time this module imports
nothing beyond ``typing``, so a base install (NumPy alone) still imports the package, and no
table library is loaded before the caller passes one of its tables.

The aliases are narrower than ``numpy.typing.ArrayLike`` on purpose: that one takes a bare
number or a string, and a path given where a table belongs, ``fit("a.csv", y)``, should fail
the type check rather than the fit. pandas ships no type information of its own, so pandas
objects are matched by the ``__array__`` method that every table type here has (without
pandas-stubs a type checker sees them as ``Any``, which matches anything anyway).
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Protocol, Sequence

if TYPE_CHECKING:
    import dask.array
    import dask.dataframe
    import numpy.typing as npt
    import polars
    import pyspark.sql

__all__ = ["MatrixLike", "VectorLike"]


class SupportsArray(Protocol):
    """Anything NumPy converts with ``numpy.asarray`` by calling its ``__array__``: NumPy,
    pandas, polars and Dask objects."""

    def __array__(self) -> Any: ...


# Aliases made by ``type`` statements are evaluated only when asked for their value, so they
# may name the libraries that only type checkers import; the API pages show them by name.

#: A table of shape (n_samples, n_features): a NumPy array, a list or tuple of rows, a pandas
#: or polars DataFrame, a Dask DataFrame or Array, or a Spark DataFrame.
type MatrixLike = (npt.NDArray[Any] | list[Sequence[Any]] | tuple[Sequence[Any], ...]
                   | SupportsArray | polars.DataFrame | dask.dataframe.DataFrame
                   | dask.array.Array | pyspark.sql.DataFrame)

#: One value per row, or one column per output: a NumPy array, a list or tuple, a pandas or
#: polars Series, a Dask Series or Array, or the name of a column of X (a Dask or Spark
#: DataFrame, whose target and weights are columns of the table itself).
type VectorLike = (npt.NDArray[Any] | Sequence[Any] | SupportsArray | polars.Series
                   | dask.dataframe.Series | dask.array.Array | str)
