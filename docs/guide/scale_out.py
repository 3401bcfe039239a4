"""
Scale-out: chunks, Dask, Spark and large files
==============================================

A tree over one column needs, per distinct value, only the rows, the weight and the class
weights (or the weighted sums of y and y²). These statistics merge exactly and are usually far
smaller than the rows, so the same binner fits chunk by chunk, on a Dask cluster, on Spark and
from the command line, with only statistics crossing the wire.

What is exact, and what is bounded
----------------------------------
* **Up to ``max_distinct`` distinct values per numeric column** (default 100,000, about 5 MB of
  statistics per column for a binary target) nothing is approximated. For class targets with
  whole-number weights every sum is exact: the bins and tables are those of ``fit`` on all the
  rows, bit for bit (special values, trends, guards, the column test, user splits and ordered
  categories included). Sums of other weights or of real targets are added in another order,
  so statistics may differ in the last bits, and where two candidate splits score within those
  bits the other may be chosen. A real target's bin median is NaN (it cannot come from sums),
  except under absolute error.
* **``max_distinct=None``** keeps every distinct value: exact always, in memory that grows with
  the distinct values.
* **Past the cap**, a column's values group into float32 buckets, the values that share their
  sign, exponent and top *m* mantissa bits for the largest *m* that fits (a relative width of at
  most :math:`2^{-m}`). Bin edges then fall between buckets, so an edge may be off by at most
  the rows of one bucket in rank; a :class:`~binforge_learn.DistinctValuesWarning` names the
  columns and the largest bucket's share of the rows, which is that bound. Buckets depend on
  the values alone, so they are the same however the rows are chunked or partitioned.
* ``criterion="absolute_error"`` keeps every distinct (value, target) pair, which exact medians
  need; ``max_distinct`` then caps the pairs, and past it the fit stops with a ValueError naming
  the column rather than move the medians.
* Categorical columns keep one entry per category: always exact.
* ``cv`` needs the rows and is refused. A fit in memory ignores ``max_distinct``.
"""

# sphinx_gallery_start_ignore
import os

os.chdir(os.environ["BINFORGE_ROOT"])
# sphinx_gallery_end_ignore
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from binforge_learn import SupervisedBinner

work = Path(tempfile.mkdtemp())
df = pd.read_csv("examples/data/breast_cancer.csv")
df["diagnosis"] = (df["diagnosis"] == "malignant").astype(int)
df.to_csv(work / "applications.csv", index=False)

# %%
# ``partial_fit`` over chunks
# ---------------------------
# Each call adds a chunk to the statistics and bins all rows so far. The first call fixes the
# columns and their kinds, the kind of target and, unless ``classes`` is given, its classes; a
# later chunk that disagrees raises a ValueError and changes nothing. New categories are
# welcome.

chunked = SupervisedBinner(encode="woe")
for chunk in pd.read_csv(work / "applications.csv", chunksize=100):
    chunked.partial_fit(chunk.drop(columns="diagnosis"), chunk["diagnosis"], classes=[0, 1])

whole = SupervisedBinner(encode="woe").fit(df.drop(columns="diagnosis"), df["diagnosis"])
same = all(a.equals(b) for a, b in ((chunked.binning_table(c), whole.binning_table(c))
                                    for c in df.columns[:-1]))
print("chunked bins and tables equal the fit in memory:", same)

# %%
# ``column_statistics_`` holds the statistics (:class:`~binforge_learn.ColumnStatistics`, with
# ``merge``, ``to_bytes`` and ``from_bytes``), so chunks fitted in different processes can be
# merged later.
#
# Dask
# ----
# ``fit`` on a Dask DataFrame or Array computes the statistics on the workers, partition by
# partition, and merges them by a tree of tasks; ``y`` and ``sample_weight`` may be column names
# of the frame. ``transform`` of a Dask collection returns a lazy one of the same kind, encoded
# where the partitions live. Here on a Parquet dataset of several files, computed by the local
# scheduler:

import dask.dataframe as dd

parts = work / "parquet"
parts.mkdir()
for i, start in enumerate(range(0, len(df), 150)):
    df.iloc[start:start + 150].to_parquet(parts / f"part-{i}.parquet")
ddf = dd.read_parquet(str(parts))
on_dask = SupervisedBinner(encode="woe").fit(ddf, "diagnosis")
print("Dask fit equals the fit in memory:",
      on_dask.binning_table("worst_perimeter").equals(whole.binning_table("worst_perimeter")))
encoded = on_dask.transform(ddf.drop(columns="diagnosis"))     # lazy
encoded.head(3)

# %%
# On a cluster the same calls run on the workers (not run when this page is built)::
#
#     from dask.distributed import Client
#
#     if __name__ == "__main__":                          # a local cluster starts processes
#         with Client("scheduler-host:8786"):              # or Client(n_workers=4)
#             df = dd.read_parquet("s3://bucket/applications/*.parquet")
#             binner = SupervisedBinner(encode="woe", verbose=1).fit(df, "default")
#             binner.transform(df.drop(columns="default")).to_parquet("s3://bucket/encoded/")
#
# ``verbose=1`` prints a line per partition as it finishes. A fit over rows in memory can also
# send its columns to the cluster as joblib jobs, with
# ``joblib.parallel_config(backend="dask")`` around ``fit``.
#
# Spark
# -----
# ``fit`` on a Spark DataFrame gathers the statistics inside each partition (as pandas batches
# through Arrow) and merges them on the driver, the same statistics as a Dask fit; ``y`` (and a
# weight) are column names and a Spark fit needs them. ``transform`` returns a Spark DataFrame
# whose fitted columns are replaced, in place, by Spark SQL expressions of their encoding, other
# columns kept. It needs ``pip install ".[learn,spark]"`` and a Java runtime (not run when this
# page is built)::
#
#     from pyspark.sql import SparkSession
#
#     spark = SparkSession.builder.getOrCreate()
#     sdf = spark.read.parquet("hdfs:///applications/")
#     binner = SupervisedBinner(encode="woe").fit(sdf, "default")
#     scored = binner.transform(sdf)           # lazy, computed by Spark
#
# The command line on large files
# -------------------------------
# ``bin --chunksize ROWS`` fits a CSV or Parquet file chunk by chunk in the same way, with
# progress over the file (it reads the target's labels first, so a file sorted by its target
# streams too); ``--max-distinct N`` sets the cap (``none`` keeps every value).
# ``apply --chunksize ROWS`` reads, encodes and writes a chunk at a time, in about one chunk's
# memory.

import subprocess
import sys

cli = [sys.executable, "-m", "binforge_learn"]
for args in (["bin", work / "applications.csv", "--target", "diagnosis", "--chunksize", "200",
              "--no-plots", "--out", work / "bins"],
             ["apply", work / "bins" / "binning.json", work / "applications.csv",
              "--encode", "woe", "--chunksize", "200", "--out", work / "woe.csv"]):
    run = subprocess.run(cli + [str(a) for a in args], capture_output=True, text=True, check=True)
    print("$ python -m binforge_learn", args[0], "...:", run.stderr.splitlines()[0])
print(sorted(p.name for p in (work / "bins").iterdir())[:6])
pd.read_csv(work / "woe.csv").iloc[:3, :5]
