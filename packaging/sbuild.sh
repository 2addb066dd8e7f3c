#!/usr/bin/env bash
# Every Debian build of paytools: sbuild in unshare mode, in the clean chroot of SUITE
# (packaging/debian-chroot.sh; Debian 12's unless named), as an unprivileged user. It runs
# lintian on the source package and the .debs, failing on any tag, and for a native build
# autopkgtest on the .debs; it fails on any warning of the build. Puts the .debs, the
# .buildinfo and the build log in OUT_DIR:
#   packaging/sbuild.sh [--suite SUITE] [--host ARCH] [--profiles PROFILES] [--user USER]
#       [--build-path PATH] [--env VARIABLE=VALUE]... DSC OUT_DIR
# A foreign ARCH is cross-built with sbuild's own profiles (cross nocheck) unless --profiles
# names others. Nothing of the caller's environment reaches the build but what --env names; a
# builder's DEB_*FLAGS_{SET,STRIP,APPEND,PREPEND} reach dpkg-buildflags. Run as root, it
# builds as USER (paytools-builder unless named; packaging/builder-user.sh makes it); run as
# another user, as that user, who needs entries in /etc/subuid and /etc/subgid.
set -euo pipefail
shopt -s inherit_errexit nullglob

usage() {
    echo "usage: packaging/sbuild.sh [--suite SUITE] [--host ARCH] [--profiles PROFILES] [--user USER] [--build-path PATH] [--env VARIABLE=VALUE]... DSC OUT_DIR" >&2
    exit 2
}
here=$(dirname "$0")
user=paytools-builder suite='' native=yes options=() environment=()
while (($# > 2)); do
    case $1 in
    --suite) suite=$2 ;;
    --host) options+=(--host="$2") native=no ;;
    --profiles) options+=(--profiles="$2") ;;
    --user) user=$2 ;;
    --build-path) options+=(--build-path="$2") ;;
    --env) environment+=("$2") ;;
    *) usage ;;
    esac
    shift 2
done
(($# == 2)) || usage
for command in sbuild:sbuild mmdebstrap:mmdebstrap newuidmap:uidmap autopkgtest:autopkgtest; do
    command -v "${command%:*}" >/dev/null || { echo "sbuild: missing: ${command%:*} (${command#*:})" >&2; exit 1; }
done
dsc=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
chroot=$("$here/debian-chroot.sh" ${suite:+"$suite"})
dist=$(basename "${chroot%-*}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# The source package: the .dsc and the files it lists.
cp "$dsc" "$work/"
while read -r _ _ file; do
    cp "${dsc%/*}/$file" "$work/"
done < <(awk '/^Files:/ { files = 1; next } /^[^ ]/ { files = 0 } files' "$dsc")
mkdir "$work/build"
# dpkg's list of the variables that reach a build, and the builder's own adjustments of the
# distribution's flags, which dpkg-buildflags reads.
cat >"$work/sbuild.conf" <<'CONF'
use Dpkg::BuildInfo;
$environment_filter = [(map { "^$_\$" } Dpkg::BuildInfo::get_build_env_allowed()),
    '^DEB_[A-Z]+FLAGS_(SET|STRIP|APPEND|PREPEND)$'];
1;
CONF

# Lintian on the source package too: sbuild gives it the .dsc beside the .changes. Left out:
# Debian 12's lintian knows Policy up to 4.6.2 only, and would call the current one newer; one
# source package is built for each suite, so its .changes names the chroot's suite, not the
# changelog's (the source's tag and the .deb's); the project releases its packages itself,
# not through Debian's archive, so no entry has a Debian bug to close (an override would be
# unused from the second entry on); and fortification needs the optimiser, which a noopt
# build turns off.
suppressed=newer-standards-version,distribution-and-changes-mismatch,changelog-distribution-does-not-match-changes-file
suppressed+=,initial-upload-closes-no-bugs
[[ ${environment[*]} != *DEB_BUILD_OPTIONS=*noopt* ]] || suppressed+=,hardening-no-fortify-functions
options+=(--run-lintian --lintian-opts="--pedantic --display-info --display-experimental
    --fail-on error,warning,info,pedantic,experimental --suppress-tags $suppressed")
checks=(Lintian)
# The .debs of another architecture cannot be installed in this one's testbed.
if [[ $native == yes ]]; then
    options+=(--run-autopkgtest --autopkgtest-root-arg= --autopkgtest-opts="--apt-upgrade -- unshare --tarball $chroot")
    checks+=(Autopkgtest)
fi

as_builder=() home=$HOME
if [[ $(id -u) == 0 ]]; then
    "$here/builder-user.sh" "$user"
    home=$(getent passwd "$user" | cut -d : -f 6)
    chown "$user" "$work/build"
    as_builder=(runuser -u "$user" --)
fi

echo "sbuild: $(basename "$dsc") in $dist${options[*]:+ (${options[*]})}${environment[*]:+ with ${environment[*]}}"
status=0
# Its output goes to a file of the builder's own, which autopkgtest can open again as
# /dev/stderr.
# shellcheck disable=SC2016 # the inner shell expands them
(cd "$work/build" && "${as_builder[@]}" env -i HOME="$home" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 SBUILD_CONFIG="$work/sbuild.conf" "${environment[@]}" \
    sh -c 'exec "$@" >sbuild.out 2>&1' sh \
    sbuild --chroot-mode=unshare --chroot="$chroot" --dist="$dist" --jobs="$(nproc)" --no-apt-upgrade \
    --no-apt-distupgrade --no-run-piuparts "${options[@]}" "$work/$(basename "$dsc")") || status=$?
logs=("$work"/build/*Z.build)
((${#logs[@]} == 1)) || { cat "$work/build/sbuild.out"; echo "sbuild: no build log" >&2; exit 1; }
log=$out/$(basename "${logs[0]%-????-??-??T??:??:??Z.build}").build
cp "${logs[0]}" "$log"
grep -E '^(Status|Build-Time|Lintian|Autopkgtest):' "$log"
if ((status != 0)); then
    tail -n 60 "$log"
    echo "sbuild: failed, exit status $status" >&2
    exit 1
fi
# sbuild reports lintian's and autopkgtest's verdicts in its summary, not its exit status.
for check in "${checks[@]}"; do
    grep -qx "$check: pass" "$log" || { echo "sbuild: $check did not pass" >&2; exit 1; }
done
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
