#!/usr/bin/env bash
# debian/tests must fail a .deb of the release whose greeter writes other bytes: autopkgtest,
# in the clean chroot, run as an unprivileged user whom its unshare testbed maps to root.
# (sbuild runs the same tests on every native build, where they must pass.) As root:
#   .ci/stages/autopkgtest.sh RELEASE_DIR
set -euo pipefail
shopt -s inherit_errexit
(($# == 1)) || { echo "usage: .ci/stages/autopkgtest.sh RELEASE_DIR" >&2; exit 2; }
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
release=$1 tester=paytools-builder
chroot=$(packaging/debian-chroot.sh)
packaging/builder-user.sh "$tester"
# The tester's copies (autopkgtest links what it is given) in a folder it may enter wherever
# the checkout lives.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir "$work/release" "$work/broken"
deb=$(release_file "$release" 'paytools_*.deb')
cp "$deb" "$(release_file "$release" 'paytools-dbgsym_*.deb')" "$(release_file "$release" 'paytools_*.dsc')" \
    "$(release_file "$release" 'paytools_*.orig.tar.gz')" "$(release_file "$release" 'paytools_*.debian.tar.*')" \
    "$work/release/"
change_deb "$deb" "$work/broken/${deb##*/}" perl -pi -e 's/Hello World!/Hello World?/' usr/bin/greeter
chown -R "$tester" "$work"
status=0
# autopkgtest writes to /dev/stderr, which it must be able to open: a file of its user's.
# shellcheck disable=SC2016 # the inner shell expands them
(cd "$work" && runuser -u "$tester" -- sh -c 'exec "$@" >broken.log 2>&1' sh \
    autopkgtest --apt-upgrade --no-built-binaries --test-name=programs --output-dir broken-output \
    "broken/${deb##*/}" release/*.dsc -- unshare --tarball "$chroot") || status=$?
mkdir -p build/autopkgtest
cp "$work/broken.log" build/autopkgtest/
summary=$(cat "$work/broken-output/summary" 2>/dev/null || true)
echo "$summary"
# 4: a test failed.
if ((status != 4)) || ! grep -Eq '^programs +FAIL' <<<"$summary"; then
    cat "$work/broken.log"
    echo "autopkgtest: the broken greeter was not refused (exit status $status)" >&2
    exit 1
fi
echo "autopkgtest: the .deb whose greeter writes other bytes failed debian/tests; its log in build/autopkgtest/"
