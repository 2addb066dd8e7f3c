#!/usr/bin/env bash
# The release's .dsc built again by sbuild, as another user on another build path: its .debs
# must be the release's, bit for bit (so lintian's and autopkgtest's verdicts on them are the
# release's, and neither runs again):
#   .ci/stages/rebuild-deb.sh RELEASE_DIR
set -euo pipefail
shopt -s inherit_errexit
(($# == 1)) || { echo "usage: .ci/stages/rebuild-deb.sh RELEASE_DIR" >&2; exit 2; }
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
release=$1 folder=build/rebuild-deb
rm -rf "$folder"
packaging/sbuild.sh --no-checks --user paytools-debrebuilder --build-path /build/another-path/paytools \
    "$(release_file "$release" 'paytools_*.dsc')" "$folder"
for package in paytools paytools-dbgsym; do
    deb=$(release_file "$release" "${package}_*.deb")
    cmp "$deb" "$folder/${deb##*/}"
    echo "$package: the rebuild is the release's, bit for bit: $(sha256sum <"$deb")"
done
