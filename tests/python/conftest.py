import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import qvlib  # noqa: E402


@pytest.fixture(scope="session")
def lib():
    return qvlib.load()
