#!/usr/bin/env bash
# The clean chroot of every suite the packages are built, tested or upgraded in
# (packaging/debian-chroot.sh: made once a week, reused in between):
#   .ci/stages/chroot.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
for suite in "$oldest_suite" "$newest_suite"; do packaging/debian-chroot.sh "$suite"; done
