# Helpers shared by the Python tests: the four classes and argument builders.
import os
import shutil
import glob

import numpy as np

import Binforge

CLASSES = [
    Binforge.UnivariateClassificationDiscretizer,
    Binforge.UnivariateRegressionDiscretizer,
    Binforge.CategoricalClassificationDiscretizer,
    Binforge.CategoricalRegressionDiscretizer,
]
CLASSIFIERS = CLASSES[0::2]
REGRESSORS = CLASSES[1::2]


def is_classifier(cls):
    return cls in CLASSIFIERS


def train_args(cls, X, y, num_classes=2):
    """Positional arguments of Train up to the growth limits for any of the four classes."""
    features = np.array([0], dtype=np.uint64) if "Univariate" in cls.__name__ else \
        np.arange(X.shape[1], dtype=np.uint64)
    if is_classifier(cls):
        return [X, features, y, num_classes]
    return [X, features, y]


def find_python(version):
    """Path of a CPython `version` interpreter (PATH first, then pyenv), or None."""
    env = os.environ.get("BINFORGE_PYTHON" + version.replace(".", ""))
    if env:
        return env
    candidates = [shutil.which(f"python{version}")]
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(f"{root}/versions/{version}*/bin/python{version}"))
    import subprocess
    for c in candidates:
        if not c:
            continue
        probe = subprocess.run([c, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                               capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == version:
            return c
    return None


def reference_tree(Ref, criterion, limits):
    """A scikit-learn tree of class `Ref` with the criterion and the growth limits that the Train
    keyword arguments `limits` ask for (Train's defaults where a limit is missing)."""
    return Ref(criterion=criterion, min_samples_leaf=limits.get("minLeafSize", 1),
               min_impurity_decrease=limits.get("minGainSplit", 1e-7),
               max_depth=limits.get("maxDepth") or None,
               max_leaf_nodes=limits.get("maxLeafNodes") or None, random_state=0)


def leaf_order_labels(tree, X):
    """Sample -> index of its leaf when leaves are ordered by feature value."""
    leaves = tree.apply(X)
    order = sorted(set(leaves), key=lambda leaf: X[leaves == leaf, 0].min())
    rank = {leaf: i for i, leaf in enumerate(order)}
    return np.array([rank[leaf] for leaf in leaves])
