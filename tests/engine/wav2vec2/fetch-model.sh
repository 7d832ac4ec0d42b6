#!/bin/sh
# The tests' fixture step: fetch_model.py with the project's virtual environment's Python.
#   fetch-model.sh LINK [REPO_ID]
root=$(cd "$(dirname "$0")/../../.." && pwd)
venv=$("$root/scripts/python-env")
if [ ! -x "$venv/bin/python" ]; then
  echo "the project's Python environment $venv is missing: run scripts/install-deps" >&2
  exit 1
fi
exec "$venv/bin/python" "$root/tests/engine/wav2vec2/fetch_model.py" "$@"
