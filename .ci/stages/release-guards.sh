#!/usr/bin/env bash
# A release from a clone with an unstaged edit to a tracked file is refused, naming the file,
# and writes no release folder:
#   .ci/stages/release-guards.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
scratch=$PWD/build/ci-dirty-clone
rm -rf "$scratch"
git clone -q . "$scratch"
echo "# edited" >>"$scratch/README.md"
must_refuse "$scratch.log" 'README\.md' "$scratch/packaging/release.sh"
[[ ! -e $scratch/build/release ]] || die "the refused release wrote build/release"
echo "release-guards: refused, naming the file, writing nothing"
