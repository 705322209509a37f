#!/usr/bin/env bash
# Installs the kobu package as the README says, without the network: a venv
# with the system's site packages, pip install --no-build-isolation from a copy
# of python/ (the build leaves build/ and kobu.egg-info beside its sources),
# then imports kobu from outside the source tree.
# Usage: pip_install_test.sh PYTHON SOURCE_DIR
# Debian's /usr/bin/python3 is used when it has setuptools and wheel (Debian's
# packages python3-setuptools and python3-wheel): another interpreter first on
# PATH, such as a pyenv build, does not see them, and nothing else is reachable.
set -euo pipefail
python=$1
source=$2
if /usr/bin/python3 -c 'import setuptools, wheel, ensurepip' 2>/dev/null; then
  python=/usr/bin/python3
fi
echo "installing with $python ($("$python" --version 2>&1))"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source/python" "$work/python"
rm -rf "$work/python/build" "$work/python"/*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
# No index: only what is on the machine may be used.
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$work/venv/bin/python" -m pip install --no-build-isolation --no-index "$work/python" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; echo "pip install failed"; exit 1; }
cd "$work"
rm -rf "$work/python"  # the import must come from the venv, not from a source tree
"$work/venv/bin/python" - "$work/venv" <<'PY'
import os, sys
import kobu, kobu.record, kobu.serve
venv = os.path.realpath(sys.argv[1])
where = os.path.realpath(kobu.__file__)
assert where.startswith(venv + os.sep), f"kobu imported from {where}, not from the venv {venv}"
from importlib.metadata import version
assert version("kobu") == "1.1.21", version("kobu")
assert callable(kobu.record.read_messages) and callable(kobu.serve.connect)
print("kobu", version("kobu"), "installed at", where)
PY
