#!/usr/bin/env bash
# The release's .dsc built by sbuild as a builder may build it: with noopt, with the builder's
# own fortification level, and cross-built for the architecture of OTHER_RELEASE_DIR with
# sbuild's own profiles (cross nocheck). Each must build without a warning and lintian-clean
# (sbuild.sh), with the fortification and optimisation it was asked for, and package the same
# files as the release of its architecture. (A native build under the nocheck profile alone is
# next-version's, in Debian's newest release.)
#   .ci/stages/debian-variants.sh RELEASE_DIR OTHER_RELEASE_DIR
set -euo pipefail
shopt -s inherit_errexit extglob
(($# == 2)) || { echo "usage: .ci/stages/debian-variants.sh RELEASE_DIR OTHER_RELEASE_DIR" >&2; exit 2; }
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
release=$1 other_release=$2
dsc=$(release_file "$release" 'paytools_*.dsc')
other=$(dpkg-deb -f "$(release_file "$other_release" 'paytools_*.deb')" Architecture)

# The last fortification flag and the last optimisation level on the compile line of
# paycalc/main.cpp in a build log.
compile_flags() { # LOG
    local line
    line=$(grep -o -E -m 1 '\S*[cg]\+\+ .* -c \S*/paycalc/main\.cpp' "$1") ||
        { echo "debian-variants: $1 compiles no paycalc/main.cpp" >&2; return 1; }
    echo "$line" >&2
    echo "$(grep -o -E -- '-[DU]_FORTIFY_SOURCE(=[0-9])?' <<<"$line" | tail -n 1 || true)" \
        "$(grep -o -E -- '-O[0-9s]' <<<"$line" | tail -n 1 || true)"
}
variant() { # NAME RELEASE_DIR CHECK SBUILD-OPTION...: flags matching the pattern CHECK
    local name=$1 packaged=$2 check=$3 folder=build/debian-variant-$1 flags packaged_deb built_deb
    shift 3
    rm -rf "$folder"
    packaging/sbuild.sh "$@" "$dsc" "$folder"
    flags=$(compile_flags "$folder"/*.build)
    # shellcheck disable=SC2053 # a pattern
    [[ $flags == $check ]] || { echo "debian-variants: $name compiled with '$flags', not '$check'" >&2; return 1; }
    packaged_deb=$(release_file "$packaged" 'paytools_*.deb')
    built_deb=$(release_file "$folder" 'paytools_*.deb')
    packaging/same-files.py "$packaged_deb" "$built_deb"
    echo "$name: built without a warning, lintian-clean, the files of $packaged packaged ($flags)"
}
variant noopt "$release" '?(-U_FORTIFY_SOURCE) -O0' --env DEB_BUILD_OPTIONS=noopt
variant builder-level-2 "$release" '-D_FORTIFY_SOURCE=2 *' \
    --env 'DEB_CPPFLAGS_APPEND=-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2'
# sbuild's own profiles for a cross build: cross nocheck.
variant plain-cross "$other_release" '*' --host "$other"
