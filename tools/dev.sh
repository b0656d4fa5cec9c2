#!/usr/bin/env bash
# One entry point for a fresh machine: finds Python 3.13, makes the project's
# own virtual environment (.venv), installs the package with its dependencies
# from PyPI, then runs what was asked for.
#
#   bash tools/dev.sh demo      set up, then run the demo
#   bash tools/dev.sh test      set up, then run the test suite (extra args go to pytest)
#   bash tools/dev.sh setup     set up only
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
venv="$here/.venv"

find_python() {
  local c
  for c in python3.13 python3 "$(command -v pyenv >/dev/null 2>&1 && echo "$(pyenv root)")/versions/"3.13*/bin/python3.13 \
           "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -n "$c" ] || continue
    if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
      echo "$c"; return 0
    fi
  done
  return 1
}

# One line per step; pip's own progress when a person watches, quiet in logs and CI.
step() { echo "zemlon setup: $*"; }

setup() {
  if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    local py
    py=$(find_python) || { echo "Python 3.13 was not found (PATH or pyenv)." >&2; exit 1; }
    step "creating .venv"
    rm -rf "$venv"
    "$py" -m venv "$venv"
  fi
  local pip=("$venv/bin/python" -m pip --disable-pip-version-check)
  [ -t 1 ] || pip+=(-q)
  step "installing build tools"
  "${pip[@]}" install -q --upgrade pip
  # Build requirements live in the venv so rebuilds are incremental (build/ is reused).
  "${pip[@]}" install "scikit-build-core>=0.10" "pybind11>=2.13" ninja cmake
  step "building zemlon (about 2 minutes on first run)"
  "${pip[@]}" install --no-build-isolation --no-deps "$@" .
  step "installing dependencies"
  # The runtime and extra requirements, read from pyproject.toml so that it stays their one list.
  local reqs
  mapfile -t reqs < <("$venv/bin/python" - "$extras" <<'PY'
import re, sys, tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
def requirements(extra):  # an extra may name others of this package: zemlon[dask]
    for req in project["optional-dependencies"][extra]:
        own = re.fullmatch(r"zemlon\[([\w,\s-]+)\]", req.strip())
        yield from (r for e in own.group(1).split(",") for r in requirements(e.strip())) if own else [req]
print("\n".join(project["dependencies"] + list(requirements(sys.argv[1]))))
PY
)
  "${pip[@]}" install "${reqs[@]}"
}

cmd=${1:-test}; shift || true
case "$cmd" in
  setup) extras=test; setup ;;
  test)
    extras=test; setup
    exec "$venv/bin/python" -m pytest "$@" ;;
  demo)
    extras=demo; setup
    exec "$venv/bin/python" examples/demo.py "$@" ;;
  *) echo "usage: bash tools/dev.sh {demo|test|setup} [args]" >&2; exit 2 ;;
esac
