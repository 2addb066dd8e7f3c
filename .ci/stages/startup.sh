#!/usr/bin/env bash
# The start-up gates (bench/startup.py --check) of the static and the dynamic build, and the
# gate's own tests (tests/startup):
#   .ci/stages/startup.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
echo "== static build: instructions and peak memory beside an empty program's, size"
cmake --workflow --preset static
bench/startup.py --check build/static
echo "== dynamic build: libc alone, instructions beside /bin/true's, size"
cmake --preset default >/dev/null
cmake --build --preset default
bench/startup.py --check build/default
echo "== the gate's tests: planted faults refused, each for its reason"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/startup
