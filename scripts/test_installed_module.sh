#!/usr/bin/env bash
# Installs the Python module with `pip install .` into a fresh virtual
# environment under the build directory and runs the module's own tests
# there, importing the installed copy. The wheel build reuses the build tree
# of scripts/build.sh (nothing is compiled again when it is up to date);
# the environment's packages come from pip's cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bdir=${FENWIX_BUILD_DIR:-$root/build}
venv=$bdir/installed-venv
pip=(.venv/bin/python -m pip --disable-pip-version-check -q --python "$venv/bin/python")

# A sanitizer build's objects cannot go into a module a plain interpreter
# loads: such builds get a wheel tree of their own.
wheel_dir=$bdir
if grep -q '^FENWIX_SANITIZE:STRING=.\+' "$bdir/CMakeCache.txt" 2>/dev/null; then
  wheel_dir=$bdir/wheel-build
fi

rm -rf "$venv"
.venv/bin/python -m venv --without-pip "$venv"
# The module's tests check results with outside readers (fastavro,
# pyiceberg, duckdb, pyroaring): the environment gets every pinned test
# package, as a user's checking environment would.
"${pip[@]}" install -r requirements.txt
"${pip[@]}" install ${FENWIX_PIP_VERBOSE:+-v} --no-build-isolation \
  -C build-dir="$wheel_dir" \
  -C cmake.define.Python3_EXECUTABLE="$root/.venv/bin/python" \
  -C cmake.args=-DFENWIX_SANITIZE= \
  .
cd "$venv"
FENWIX_PY_INSTALLED=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  --rootdir "$root" -c "$root/pytest.ini" "$root/fenwix-py/tests"
