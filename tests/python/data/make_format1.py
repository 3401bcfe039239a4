# Wrote the files beside it: binners saved by the release before the FittedBinning record (JSON
# of format /1 and pickles of the old attribute layout), with what they gave on probe.csv.
# Run with that release's package first on the path, from the repository root:
#   git archive 628fb8e python/binforge_learn | tar -x -C /tmp/old
#   PYTHONPATH=/tmp/old/python .venv/bin/python tests/python/data/make_format1.py tests/python/data
import json, pickle, sys
import numpy as np, pandas as pd
from binforge_learn import SupervisedBinner
import binforge_learn._estimator as e
assert e._FORMAT.endswith("/1")
out = sys.argv[1]
rng = np.random.default_rng(42)
n = 400
X = pd.DataFrame({"income": rng.lognormal(10, 1, n).round(0),
                  "region": rng.choice(["north", "south", "east", None], n),
                  "age": rng.integers(18, 80, n).astype(float)})
X.loc[::25, "income"] = -999.0
X.loc[::17, "age"] = np.nan
logit = (X["age"].fillna(40) - 45) / 15 + (X["region"] == "south") * 0.8
y = np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "bad", "good")
y3 = rng.choice([1, 2, 3], n)
binners = {
    "binary_woe": SupervisedBinner(encode="woe", special_values={"income": [-999]},
                                   monotonic_trend="auto", max_bins=6).fit(X, y),
    "multiclass_target": SupervisedBinner(encode="target", min_bin_size=20).fit(X.to_numpy(dtype=object), y3),
}
probe = pd.DataFrame({"income": [-999.0, 1.0, 1e6, np.nan], "region": ["south", "west", None, "north"],
                      "age": [20.0, 60.0, np.nan, 45.0]})
for name, b in binners.items():
    with open(f"{out}/{name}.json", "w") as f:
        json.dump(b.to_dict(), f, indent=0)
    with open(f"{out}/{name}.pkl", "wb") as f:
        pickle.dump(b, f, protocol=4)
    P = probe if name == "binary_woe" else probe.to_numpy(dtype=object)
    np.save(f"{out}/{name}.transform.npy", b.transform(P))
    pd.concat([b.binning_table(j).assign(column=j) for j in range(3)]).to_csv(f"{out}/{name}.tables.csv", index=False)
probe.to_csv(f"{out}/probe.csv", index=False)
