"""The module's Python tests import _fenwix from the build tree, or, with
FENWIX_PY_INSTALLED=1, from the environment it was installed into by pip."""
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

if os.environ.get("FENWIX_PY_INSTALLED") != "1":
    build = Path(os.environ.get("FENWIX_BUILD_DIR", ROOT / "build"))
    sys.path.insert(0, str(build / "python"))


@pytest.fixture
def fx():
    import _fenwix
    return _fenwix
