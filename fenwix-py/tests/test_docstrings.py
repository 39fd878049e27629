"""help() as a user meets it: the module's own text and version, and every
public function, class and method describing each parameter of its text
signature."""
import os
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def project_version():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


def test_version_is_the_projects(fx):
    assert fx.__version__ == project_version()
    assert "__version__" not in fx.__all__
    if os.environ.get("FENWIX_PY_INSTALLED") == "1":
        from importlib.metadata import version
        assert version("fenwix") == fx.__version__


def test_module_docstring_says_where_to_start(fx):
    doc = fx.__doc__
    for name in ("TableWriter", "commit", "search", "search_with_data", "search_text", "catalog_opts"):
        assert name in doc
