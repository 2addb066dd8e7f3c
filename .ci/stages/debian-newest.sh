#!/usr/bin/env bash
# The release's .dsc built by sbuild in Debian's newest release: every test run and passed,
# lintian-clean, autopkgtest passed (sbuild.sh):
#   .ci/stages/debian-newest.sh RELEASE_DIR
set -euo pipefail
shopt -s inherit_errexit
(($# == 1)) || { echo "usage: .ci/stages/debian-newest.sh RELEASE_DIR" >&2; exit 2; }
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
folder=build/debian-$newest_suite
rm -rf "$folder"
packaging/sbuild.sh --suite "$newest_suite" "$(release_file "$1" 'paytools_*.dsc')" "$folder"
grep -E 'tests passed, 0 tests failed' "$folder"/*.build ||
    die "the build log shows no test run that passed"
