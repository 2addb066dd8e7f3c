#!/usr/bin/env bash
# The clean Debian chroot that the .debs are built, tested, installed and purged in: a tarball
# of SUITE made by mmdebstrap (variant buildd), made again once it is a week old. Without a
# SUITE, Debian 12's, the oldest release the packages support and the one they are built in.
# Prints its path:
#   packaging/debian-chroot.sh [SUITE]
# As root it is /var/cache/paytools/SUITE-ARCH.tar, readable by the unprivileged user that
# builds; as another user, sbuild's own ~/.cache/sbuild/SUITE-ARCH.tar. With PAYTOOLS_CHROOT=reuse
# in the environment (CI's stages have it: .ci/enter-root) it takes the tarball there however
# old, and fails naming it when there is none: CI's chroot stage alone makes them again
# (PAYTOOLS_CHROOT=refresh, as without it), so a run's builds all use one chroot.
set -euo pipefail
shopt -s inherit_errexit

# shellcheck source=packaging/lib.sh
source "$(dirname "$0")/lib.sh"
suite=${1:-$oldest_suite}
arch=$(native_arch)
if [[ $(id -u) == 0 ]]; then
    folder=/var/cache/paytools
else
    folder=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild
fi
tarball=$folder/$suite-$arch.tar
case ${PAYTOOLS_CHROOT:-refresh} in
reuse)
    [[ -f $tarball ]] || die "no $tarball: CI's chroot stage makes it (packaging/debian-chroot.sh $suite)"
    fresh=$tarball ;;
refresh) fresh=$(find "$tarball" -mtime -7 2>/dev/null || true) ;;
*) echo "debian-chroot: PAYTOOLS_CHROOT is reuse or refresh, not '$PAYTOOLS_CHROOT'" >&2; exit 2 ;;
esac
if [[ -z $fresh ]]; then
    require mmdebstrap mmdebstrap
    mkdir -p "$folder"
    echo "debian-chroot: making $tarball with mmdebstrap" >&2
    # Written beside the tarball, then renamed: a reader never sees half of it.
    partial=$(mktemp "$tarball.XXXXXX")
    trap 'rm -f "$partial"' EXIT
    mmdebstrap --quiet --variant=buildd --format=tar "$suite" "$partial" >&2
    chmod 0644 "$partial"
    mv "$partial" "$tarball"
fi
echo "$tarball"
