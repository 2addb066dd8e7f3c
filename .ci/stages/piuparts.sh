#!/usr/bin/env bash
# piuparts: the .debs of RELEASE_DIR, served from a local repository, installed in the clean
# chroot of Debian's oldest supported release, the system upgraded to the newest, then to the
# .debs of NEXT_RELEASE_DIR, and purged. As root:
#   .ci/stages/piuparts.sh RELEASE_DIR NEXT_RELEASE_DIR
set -euo pipefail
shopt -s inherit_errexit
(($# == 2)) || { echo "usage: .ci/stages/piuparts.sh RELEASE_DIR NEXT_RELEASE_DIR" >&2; exit 2; }
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
release=$1 next=$2 folder=build/piuparts
rm -rf "$folder"
mkdir -p "$folder/release"
cp "$(release_file "$release" 'paytools_*.deb')" "$(release_file "$release" 'paytools-dbgsym_*.deb')" "$folder/release/"
(cd "$folder/release" && dpkg-scanpackages . >Packages)
repository=$(realpath "$folder/release")
chroot=$(packaging/debian-chroot.sh "$oldest_suite")
gzip -1 -c "$chroot" >"$folder/base.tgz"
# The upgrade itself leaves debconf's folder behind.
piuparts --basetgz="$folder/base.tgz" -d "$oldest_suite" -d "$newest_suite" \
    --ignore=/var/cache/debconf/tmp.ci/ \
    --bindmount="$repository" --extra-repo="deb [trusted=yes] file://$repository ./" \
    "$(release_file "$next" 'paytools_*.deb')" "$(release_file "$next" 'paytools-dbgsym_*.deb')" >"$folder/log" 2>&1 ||
    { tail -n 100 "$folder/log"; die "failed; its log: $folder/log"; }
grep -E 'INFO: (PASS|FAIL)' "$folder/log" || true
grep -q 'PASS: Upgrading between Debian distributions' "$folder/log" ||
    die "no upgrade between the releases passed; its log: $folder/log"
