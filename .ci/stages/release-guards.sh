#!/usr/bin/env bash
# A release from a clone with an unstaged edit to a tracked file is refused, naming the file,
# and writes no release folder:
#   .ci/stages/release-guards.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
scratch=$PWD/build/ci-dirty-clone
rm -rf "$scratch"
git clone -q . "$scratch"
echo "# edited" >>"$scratch/README.md"
if (cd "$scratch" && packaging/release.sh) >"$scratch.log" 2>&1; then
    cat "$scratch.log"
    echo "release-guards: a release was made from a dirty tree" >&2
    exit 1
fi
cat "$scratch.log"
grep -q 'README.md' "$scratch.log" || { echo "release-guards: the refusal did not name README.md" >&2; exit 1; }
[[ ! -e $scratch/build/release ]] || { echo "release-guards: the refused release wrote build/release" >&2; exit 1; }
echo "release-guards: refused, naming the file, writing nothing"
