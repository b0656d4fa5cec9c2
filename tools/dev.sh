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

setup() {
  if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    local py
    py=$(find_python) || { echo "Python 3.13 was not found (PATH or pyenv)." >&2; exit 1; }
    rm -rf "$venv"
    "$py" -m venv "$venv"
  fi
  local pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
  "${pip[@]}" install --upgrade pip >/dev/null
  # Build requirements live in the venv so rebuilds are incremental (build/ is reused).
  "${pip[@]}" install "scikit-build-core>=0.10" "pybind11>=2.13" ninja cmake
  "${pip[@]}" install --no-build-isolation "$@" ".$extras"
}

cmd=${1:-test}; shift || true
case "$cmd" in
  setup) extras="[test]"; setup ;;
  test)
    extras="[test]"; setup
    exec "$venv/bin/python" -m pytest "$@" ;;
  demo)
    extras="[demo]"; setup
    exec "$venv/bin/python" examples/demo.py "$@" ;;
  *) echo "usage: bash tools/dev.sh {demo|test|setup} [args]" >&2; exit 2 ;;
esac
