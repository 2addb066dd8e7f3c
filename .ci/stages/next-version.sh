#!/usr/bin/env bash
# The next version, made in a scratch clone (build/next-version/paytools) by the one edit that
# CONTRIBUTING.md names: an entry on top of the changelog in dch's form, signed by the package's
# maintainer. Its release, signed by KEY, must be made as the current one is
# (packaging/release.sh: every build and its tests, lintian, autopkgtest, rpmlint), and its
# source package build lint-clean in Debian's newest release too, under the nocheck profile,
# packaging the files of its release:
#   .ci/stages/next-version.sh KEY
set -euo pipefail
shopt -s inherit_errexit
(($# == 1)) || { echo "usage: .ci/stages/next-version.sh KEY" >&2; exit 2; }
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
key=$1 native=$(native_arch) clone=$PWD/build/next-version/paytools
rm -rf build/next-version
git clone -q . "$clone"
cd "$clone"
version=$(changelog Version)
version=${version%-*}
next=${version%.*}.$((${version##*.} + 1))
maintainer=$(changelog Maintainer) distribution=$(changelog Distribution)
timestamp=$(($(changelog Timestamp) + 86400))
{
    printf 'paytools (%s-1) %s; urgency=medium\n\n  * The next version.\n\n' "$next" "$distribution"
    printf ' -- %s  %s\n\n' "$maintainer" "$(date -R -u -d "@$timestamp")"
    cat packaging/debian/changelog
} >changelog.next
mv changelog.next packaging/debian/changelog
git -c user.name=CI -c user.email=ci@paytools.example.org commit -q -a -m "paytools $next"
packaging/release.sh --arch "$native" --sign "$key"
packaging/sbuild.sh --suite "$newest_suite" --profiles nocheck --env DEB_BUILD_OPTIONS=nocheck \
    "build/release/$native/paytools_$next-1.dsc" "../$newest_suite"
released_deb=$(release_file "build/release/$native" 'paytools_*.deb')
built_deb=$(release_file "../$newest_suite" 'paytools_*.deb')
packaging/same-files.py "$released_deb" "$built_deb"
echo "next-version: $next-1 built under nocheck in $newest_suite, lintian-clean, the files of its release packaged"
