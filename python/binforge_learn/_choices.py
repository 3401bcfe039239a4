"""The allowed values of the binner's choice parameters: one list each, for the estimator's
checks, its documentation and the command line."""
from __future__ import annotations

CLASSIFICATION_CRITERIA = ("gini", "entropy", "log_loss")
REGRESSION_CRITERIA = ("squared_error", "absolute_error")
CRITERIA = ("auto", *CLASSIFICATION_CRITERIA, *REGRESSION_CRITERIA)
ENCODINGS = ("ordinal", "onehot", "woe", "target")
TARGET_TYPES = ("auto", "binary", "multiclass", "continuous")
TRENDS = ("ascending", "descending", "auto", "peak", "valley")
SPECIAL_BINS = ("separate", "pooled")
HANDLE_UNKNOWN = ("bin", "error")
CATEGORICAL_METHODS = ("auto", "ordered", "one_vs_rest")
METHODS = ("optimal", "tree")
