#!/usr/bin/env bash
# The release's .dsc built by sbuild as a builder may build it: with noopt, with the builder's
# own fortification level, and cross-built for the architecture of OTHER_RELEASE_DIR with
# sbuild's own profiles (cross nocheck). Each must build without a warning and lintian-clean
# (sbuild.sh), with the fortification and optimisation it was asked for, and package the same
# files as the release of its architecture. (A native build under the nocheck profile alone is
# next-version's, in Debian's newest release.)
#   .ci/stages/debian-variants.sh RELEASE_DIR OTHER_RELEASE_DIR
set -euo pipefail
shopt -s inherit_errexit
(($# == 2)) || { echo "usage: .ci/stages/debian-variants.sh RELEASE_DIR OTHER_RELEASE_DIR" >&2; exit 2; }
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
release=$1 other_release=$2
dsc=$(release_file "$release" 'paytools_*.dsc')
other=$(dpkg-deb -f "$(release_file "$other_release" 'paytools_*.deb')" Architecture)

variant() { # NAME RELEASE_DIR 'FLAG...' SBUILD-OPTION...: paycalc/main.cpp compiled with each FLAG
    local name=$1 packaged=$2 folder=build/debian-variant-$1 flags log packaged_deb built_deb
    read -ra flags <<<"$3"
    shift 3
    rm -rf "$folder"
    packaging/sbuild.sh "$@" "$dsc" "$folder"
    log=$(release_file "$folder" 'paytools_*.build')
    packaging/build-log.py compiled "$log" paycalc/main.cpp "${flags[@]}"
    packaged_deb=$(release_file "$packaged" 'paytools_*.deb')
    built_deb=$(release_file "$folder" 'paytools_*.deb')
    packaging/same-files.py "$packaged_deb" "$built_deb"
    echo "$name: built without a warning, lintian-clean, the files of $packaged packaged (${flags[*]:-its own flags})"
}
variant noopt "$release" '-U_FORTIFY_SOURCE -O0' --env DEB_BUILD_OPTIONS=noopt
variant builder-level-2 "$release" '-D_FORTIFY_SOURCE=2' \
    --env 'DEB_CPPFLAGS_APPEND=-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2'
# sbuild's own profiles for a cross build: cross nocheck.
variant plain-cross "$other_release" '' --host "$other"
