"""help() as a user meets it: the module's own text and version, and every
public function, class and method describing each parameter of its text
signature."""
import inspect
import os
import re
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


def public_callables(fx):
    for name in fx.__all__:
        obj = getattr(fx, name)
        yield name, obj
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and callable(member):
                    yield f"{name}.{attr}", member


def parameters(obj):
    # The text signature as inspect reads it, without $self.
    return [p for p in inspect.signature(obj).parameters if p != "self"]


ITEM = re.compile(r"^    (\w+): \S")
RETURNS = re.compile(r"(^|\n)Returns:\n    \S")


def described(doc):
    """The parameter names of the docstring's "Args:" section: each is a line
    of four blanks, the name, a colon and its description (further lines of
    an item are indented deeper)."""
    names = []
    lines = doc.splitlines()
    if "Args:" not in lines:
        return names
    for line in lines[lines.index("Args:") + 1:]:
        if line and not line.startswith(" "):
            break
        m = ITEM.match(line)
        if m:
            names.append(m.group(1))
    return names


def test_every_parameter_is_described(fx):
    missing = {}
    for name, obj in public_callables(fx):
        doc = obj.__doc__ or ""
        params = parameters(obj)
        items = described(doc)
        # Every parameter once, and no item for a parameter that is gone.
        if sorted(items) != sorted(params):
            missing[name] = (params, items)
    assert missing == {}


def test_every_function_and_method_says_what_it_returns(fx):
    silent = [name for name, obj in public_callables(fx)
              if not isinstance(obj, type) and not RETURNS.search(obj.__doc__ or "")]
    assert silent == []
