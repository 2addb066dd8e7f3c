#!/usr/bin/env bash
# Every Debian build of paytools: sbuild with packaging/sbuild.conf (unshare mode, lintian and,
# for a native build, autopkgtest, each of which fails the build), in the clean chroot of
# SUITE (packaging/debian-chroot.sh; Debian 12's unless named), as an unprivileged user; it
# also fails on any warning of the build. Puts the .debs, the .buildinfo and the build log in
# OUT_DIR, and on a failure names its cause: lintian's tags, autopkgtest's verdicts and the
# failing test's output, or the end of the build log. A failed build whose log shows that apt
# could not fetch from Debian's mirror runs once more, saying so; the second build's verdict
# stands.
#   packaging/sbuild.sh [--suite SUITE] [--host ARCH] [--profiles PROFILES] [--user USER]
#       [--build-path PATH] [--env VARIABLE=VALUE]... [--no-checks] DSC OUT_DIR
# A foreign ARCH is cross-built with sbuild's own profiles (cross nocheck) unless --profiles
# names others. --no-checks leaves lintian and autopkgtest out, for a build whose .debs the
# caller compares with ones that passed them. Nothing of the caller's environment reaches the
# build but what --env names and sbuild.conf lets through. Run as root, it builds as USER
# (paytools-builder unless named; packaging/builder-user.sh makes it); run as another user, as
# that user, who needs entries in /etc/subuid and /etc/subgid.
set -euo pipefail
shopt -s inherit_errexit nullglob

usage() {
    echo "usage: packaging/sbuild.sh [--suite SUITE] [--host ARCH] [--profiles PROFILES] [--user USER] [--build-path PATH] [--env VARIABLE=VALUE]... [--no-checks] DSC OUT_DIR" >&2
    exit 2
}
here=$(realpath "$(dirname "$0")")
user=paytools-builder suite='' options=() environment=()
while (($# > 2)); do
    case $1 in
    --no-checks) options+=(--no-run-lintian --no-run-autopkgtest) && shift && continue ;;
    --suite) suite=$2 ;;
    # The .debs of another architecture cannot be installed in this one's testbed.
    --host) options+=(--host="$2" --no-run-autopkgtest) ;;
    --profiles) options+=(--profiles="$2") ;;
    --user) user=$2 ;;
    --build-path) options+=(--build-path="$2") ;;
    --env) environment+=("$2") ;;
    *) usage ;;
    esac
    shift 2
done
(($# == 2)) || usage
# shellcheck source=packaging/lib.sh
source "$here/lib.sh"
need sbuild sbuild
need mmdebstrap mmdebstrap
need uidmap newuidmap
need autopkgtest autopkgtest
report_missing
dsc=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
chroot=$("$here/debian-chroot.sh" ${suite:+"$suite"})
dist=$(basename "${chroot%-*}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# The builder gets copies in a folder of its own: it may not be able to enter the checkout, and
# sbuild takes an unreadable SBUILD_CONFIG for none at all.
cp "$here/sbuild.conf" "$dsc" "$work/"
while read -r _ _ file; do
    cp "${dsc%/*}/$file" "$work/"
done < <(awk '/^Files:/ { files = 1; next } /^[^ ]/ { files = 0 } files' "$dsc")

as_builder=() home=$HOME
if [[ $(id -u) == 0 ]]; then
    "$here/builder-user.sh" "$user"
    home=$(getent passwd "$user" | cut -d : -f 6)
    as_builder=(runuser -u "$user" --)
    # Where sbuild and autopkgtest look for the chroot of a suite: the builder's own cache.
    mkdir -p "$home/.cache/sbuild"
    ln -sfn "$chroot" "$home/.cache/sbuild/$(basename "$chroot")"
    chown -R "$user" "$home/.cache"
else
    user=$(id -un)
fi
for file in "$work/sbuild.conf" "$work/$(basename "$dsc")" "$chroot"; do
    "${as_builder[@]}" test -r "$file" || { echo "sbuild: $user cannot read $file" >&2; exit 1; }
done

echo "sbuild: $(basename "$dsc") in $dist${options[*]:+ (${options[*]})}${environment[*]:+ with ${environment[*]}}"
build() { # sets status and logs, in an empty folder of the builder's
    rm -rf "$work/build" && mkdir "$work/build"
    [[ -z ${as_builder[*]} ]] || chown "$user" "$work/build"
    status=0
    # Its output goes to a file of the builder's own, which autopkgtest can open again as
    # /dev/stderr.
    # shellcheck disable=SC2016 # the inner shell expands them
    (cd "$work/build" && "${as_builder[@]}" env -i HOME="$home" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LC_ALL=C.UTF-8 SBUILD_CONFIG="$work/sbuild.conf" "${environment[@]}" \
        sh -c 'exec "$@" >sbuild.out 2>&1' sh \
        sbuild --dist="$dist" --jobs="$(nproc)" "${options[@]}" "$work/$(basename "$dsc")") || status=$?
    logs=("$work"/build/*Z.build)
    ((${#logs[@]} == 1)) || { cat "$work/build/sbuild.out"; echo "sbuild: no build log" >&2; exit 1; }
}
build
# Debian's mirrors are updated in place: apt may find an index or a package that does not match
# what it was told to expect, or none at all, while a mirror syncs. That says nothing of the
# package, so the build runs once more; its verdict is the second build's.
fetch_failures='E: .*(Failed to fetch|Unable to fetch|Hash Sum mismatch|unexpected size|Mirror sync in progress)'
if ((status != 0)) && grep -E "$fetch_failures" "${logs[0]}" >&2; then
    echo "sbuild: apt could not fetch from Debian's mirror; building once more" >&2
    build
fi
log=$out/$(basename "${logs[0]%-????-??-??T??:??:??Z.build}").build
cp "${logs[0]}" "$log"
grep -E '^(Status|Build-Time|Lintian|Autopkgtest):' "$log" || true
# The part of the log that a check of sbuild's own wrote: from its heading to the next one.
part() { # CHECK
    awk -v check="$1" '$0 == check { inside = 1 } inside && /^\+[-=]+\+$/ { exit }
        inside && $0 != check && /^[a-z]+$/ && previous == "" { exit } inside { print } { previous = $0 }' "$log"
}
if ((status != 0)); then
    # The cause in the failing tool's own words: lintian's tags, autopkgtest's output and
    # verdicts, or else the end of the build.
    if grep -qE '^Lintian: (fail|error)' "$log"; then
        part lintian | grep -E '^[A-Z]: ' >&2 || true
        echo "sbuild: lintian failed: its tags above, the whole log in $log" >&2
    elif grep -qE '^Autopkgtest: (fail|error)' "$log"; then
        part autopkgtest | tail -n 80 >&2
        echo "sbuild: autopkgtest failed: its output above, the whole log in $log" >&2
    else
        tail -n 60 "$log" >&2
        echo "sbuild: failed, exit status $status: the whole log in $log" >&2
    fi
    exit 1
fi
# No warning from the compiler, and none from CMake but for the options dh passes every CMake
# project that this one does not use. (dpkg-architecture notes in every cross build that the
# machine's own gcc is not the cross compiler, which dh does not use.)
if sed -n '/^dpkg-buildpackage: info: source package/,/^dpkg-deb: building package/p' "$log" |
    awk 'tolower($0) ~ /warning:|redefined/ && !/^dpkg-source: warning: extracting unsigned source package/ &&
            !/^dpkg-architecture: warning: specified GNU system type .* does not match CC system type/ &&
            $0 !~ /^CMake Warning:$/ { print; found = 1 }
        previous ~ /^CMake Warning:$/ && $0 !~ /Manually-specified variables were not used/ {
            print previous; found = 1 }
        { previous = $0 } END { exit !found }'; then
    echo "sbuild: the build warned" >&2
    exit 1
fi
for file in "$work"/build/*.deb "$work"/build/*.buildinfo; do
    cp "$file" "$out/"
done
