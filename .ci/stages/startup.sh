#!/usr/bin/env bash
# The start-up gates (bench/startup.sh --check) of the static and the dynamic build:
#   .ci/stages/startup.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
echo "== static build: instructions and peak memory beside an empty program's, size"
cmake --workflow --preset static
bench/startup.sh --check build/static
echo "== dynamic build: libc alone, instructions beside /bin/true's, size"
cmake --preset default >/dev/null
cmake --build --preset default
bench/startup.sh --check build/default
