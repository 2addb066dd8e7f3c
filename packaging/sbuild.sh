#!/usr/bin/env bash
# Every Debian build of paytools: sbuild with packaging/sbuild.conf (unshare mode, lintian and,
# for a native build, autopkgtest, each of which fails the build), in the clean chroot of
# SUITE (packaging/debian-chroot.sh; Debian 12's unless named), as an unprivileged user; it
# also fails on any warning of the build (packaging/build-log.py reads the log) and on a
# compiler or linker command that lacks a hardening flag (blhc). Puts the .debs, the .buildinfo
# and the build log in OUT_DIR, and on a failure names its cause: lintian's tags, autopkgtest's
# verdicts and the failing test's output, or the end of the build log. A failed build whose log
# shows that apt could not fetch from Debian's mirror runs once more, saying so; the second
# build's verdict stands.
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
need blhc blhc
need devscripts dcmd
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
cp "$here/sbuild.conf" "$work/"
dcmd cp "$dsc" "$work/" # the .dsc and every file it names

as_builder=() home=$HOME
if [[ $(id -u) == 0 ]]; then
    "$here/builder-user.sh" "$user"
    home=$(home_of "$user")
    as_builder=(as_user "$user")
    # Where sbuild and autopkgtest look for the chroot of a suite: the builder's own cache.
    mkdir -p "$home/.cache/sbuild"
    ln -sfn "$chroot" "$home/.cache/sbuild/$(basename "$chroot")"
    chown -R "$user" "$home/.cache"
else
    user=$(id -un)
fi
for file in "$work/sbuild.conf" "$work/$(basename "$dsc")" "$chroot"; do
    "${as_builder[@]}" test -r "$file" || die "$user cannot read $file"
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
    ((${#logs[@]} == 1)) || die --log "$work/build/sbuild.out" "no build log"
}
build
# Debian's mirrors are updated in place: apt may find an index or a package that does not match
# what it was told to expect, or none at all, while a mirror syncs. That says nothing of the
# package, so the build runs once more; its verdict is the second build's.
if ((status != 0)) && "$here/build-log.py" fetch-failed "${logs[0]}"; then
    echo "sbuild: apt could not fetch from Debian's mirror; building once more" >&2
    build
fi
log=$out/$(basename "${logs[0]%-????-??-??T??:??:??Z.build}").build
cp "${logs[0]}" "$log"
if ((status != 0)); then
    "$here/build-log.py" cause "$log" "$status"
    exit 1
fi
"$here/build-log.py" warnings "$log"
# The compiler's and the linker's flags on every command line of the build, as Salsa CI checks
# them, for every hardening feature (--all; gcc makes PIEs by default on Debian: --debian). Salsa
# CI lets exit status 1 (no compiler command found) pass, for packages that compile nothing;
# this one compiles, so finding none fails. ctest echoes the hardening test's command line,
# which holds the compiler's as an argument: not a command of the build.
blhc --all --debian --line-numbers --ignore-line '[0-9]+: Test command: .*' "$log" ||
    die "blhc failed, exit status $? (blhc(1)): its lines above, the whole log in $log"
for file in "$work"/build/*.deb "$work"/build/*.buildinfo; do
    cp "$file" "$out/"
done
