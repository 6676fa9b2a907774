"""The bn24 tests' fixtures; the helpers are in support.bn24."""

import pytest
from support import BN24


@pytest.fixture(scope="session", autouse=True)
def built_bn24():
  assert BN24.is_file(), f"bn24 not built at {BN24}"
