#!/usr/bin/env bash
# The clean chroot of every suite the packages are built, tested or upgraded in
# (packaging/debian-chroot.sh: made once a week, reused in between), and, as root, the users
# that the builds run as: paytools-builder (packaging/builder-user.sh, for sbuild and
# autopkgtest), rebuild-deb's paytools-debrebuilder, and reprotest's second user,
# paytools-rebuilder, as packaging/reproducible.sh makes it. The stages that need them run side
# by side, and two making one user at once would fail the second's useradd:
#   .ci/stages/chroot.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
# The one stage that makes them again once they are a week old; the others reuse them.
for suite in "$oldest_suite" "$newest_suite"; do PAYTOOLS_CHROOT=refresh packaging/debian-chroot.sh "$suite"; done
if [[ $(id -u) == 0 ]]; then
    packaging/builder-user.sh paytools-builder
    packaging/builder-user.sh paytools-debrebuilder
    id paytools-rebuilder >/dev/null 2>&1 || useradd --system --user-group --no-create-home paytools-rebuilder
fi
