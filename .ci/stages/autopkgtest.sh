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
mkdir -p build/autopkgtest
# autopkgtest on the broken .deb: its log (kept in build/autopkgtest/), then its summary, each
# line marked; its exit status, in status.
status=0
broken() {
    # autopkgtest writes to /dev/stderr, which it must be able to open: a file of its user's.
    # shellcheck disable=SC2016 # the inner shell expands them
    (cd "$work" && as_user "$tester" sh -c 'exec "$@" >broken.log 2>&1' sh \
        autopkgtest --apt-upgrade --no-built-binaries --test-name=programs --output-dir broken-output \
        "broken/${deb##*/}" release/*.dsc -- unshare --tarball "$chroot") || status=$?
    cp "$work/broken.log" build/autopkgtest/
    cat "$work/broken.log"
    sed 's/^/summary: /' "$work/broken-output/summary"
    return "$status"
}
must_refuse "$work/autopkgtest.log" '^summary: programs +FAIL' broken
# 4: a test failed; any other status is a failure of autopkgtest or its testbed.
((status == 4)) ||
    die --log "$work/autopkgtest.log" "the broken greeter failed with exit status $status, not 4 (a test failed)"
echo "autopkgtest: the .deb whose greeter writes other bytes failed debian/tests; its log in build/autopkgtest/"
