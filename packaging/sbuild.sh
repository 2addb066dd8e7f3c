#!/usr/bin/env bash
# Builds a Debian source package with sbuild, in unshare mode in the clean chroot of
# packaging/debian-chroot.sh, as an unprivileged user, and puts its .debs, .buildinfo and build
# log in OUT_DIR:
#   packaging/sbuild.sh [--host ARCH] [--user USER] [--build-path PATH] [--env VARIABLE=VALUE]...
#       DSC OUT_DIR
# A foreign ARCH is cross-built, its tests run under qemu-user in the chroot. Nothing of the
# caller's environment reaches the build but what --env names. Run as root, it builds as USER
# (paytools-builder unless named; packaging/builder-user.sh makes it); run as another user, it
# builds as that user, who needs entries in /etc/subuid and /etc/subgid.
set -euo pipefail
shopt -s inherit_errexit nullglob

usage() {
    echo "usage: packaging/sbuild.sh [--host ARCH] [--user USER] [--build-path PATH] [--env VARIABLE=VALUE]... DSC OUT_DIR" >&2
    exit 2
}
# A cross build runs its tests too: sbuild leaves them out only where DEB_BUILD_OPTIONS is unset.
user=paytools-builder options=() environment=(DEB_BUILD_OPTIONS=)
while (($# > 2)); do
    case $1 in
    --host) options+=(--host="$2" --profiles=cross) ;;
    --user) user=$2 ;;
    --build-path) options+=(--build-path="$2") ;;
    --env) environment+=("$2") ;;
    *) usage ;;
    esac
    shift 2
done
(($# == 2)) || usage
for command in sbuild:sbuild mmdebstrap:mmdebstrap newuidmap:uidmap; do
    command -v "${command%:*}" >/dev/null || { echo "sbuild: missing: ${command%:*} (${command#*:})" >&2; exit 1; }
done
dsc=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
chroot=$("$(dirname "$0")/debian-chroot.sh")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# The source package: the .dsc and the files it lists.
cp "$dsc" "$work/"
while read -r _ _ file; do
    cp "${dsc%/*}/$file" "$work/"
done < <(awk '/^Files:/ { files = 1; next } /^[^ ]/ { files = 0 } files' "$dsc")
mkdir "$work/build"

as_builder=() home=$HOME
if [[ $(id -u) == 0 ]]; then
    "$(dirname "$0")/builder-user.sh" "$user"
    home=$(getent passwd "$user" | cut -d : -f 6)
    chown "$user" "$work/build"
    as_builder=(runuser -u "$user" --)
fi

echo "sbuild: $(basename "$dsc")${options[*]:+ (${options[*]})}${environment[*]:+ with ${environment[*]}}"
status=0
(cd "$work/build" && "${as_builder[@]}" env -i HOME="$home" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 "${environment[@]}" \
    sbuild --chroot-mode=unshare --chroot="$chroot" --dist=bookworm --no-apt-upgrade \
    --no-apt-distupgrade --no-run-lintian --no-run-piuparts --no-run-autopkgtest \
    "${options[@]}" "$work/$(basename "$dsc")" >"$work/sbuild.out" 2>&1) || status=$?
logs=("$work"/build/*Z.build)
((${#logs[@]} == 1)) || { cat "$work/sbuild.out"; echo "sbuild: no build log" >&2; exit 1; }
grep -E '^(Status|Build-Time):' "${logs[0]}"
if ((status != 0)); then
    tail -n 60 "${logs[0]}"
    echo "sbuild: failed, exit status $status" >&2
    exit 1
fi
rm -f "$work"/build/*.changes
for file in "$work"/build/*.deb "$work"/build/*.buildinfo; do
    cp "$file" "$out/"
done
cp "${logs[0]}" "$out/$(basename "${logs[0]%-????-??-??T??:??:??Z.build}").build"
