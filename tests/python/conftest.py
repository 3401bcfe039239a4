# Shared fixtures of the Python tests, and the Hypothesis budgets of the fuzz tests.
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

# The default keeps the whole suite quick and the same on every run (the fuzz tests also assert
# how many drawn cases train, which a fresh random draw can miss by chance); HYPOTHESIS_PROFILE=long
# digs deeper, with new random cases each time.
settings.register_profile("binforge", max_examples=200, deadline=None, derandomize=True,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("long", parent=settings.get_profile("binforge"), max_examples=3000,
                          derandomize=False)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "binforge"))


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture(scope="session")
def dask_client():
    """A cluster of two worker processes, started by the tests that need it."""
    pytest.importorskip("distributed")
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        yield client
