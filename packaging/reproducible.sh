#!/usr/bin/env bash
# Makes the release of the last commit twice more and checks that every artefact is
# bit-identical: from fresh clones in two different folders, the first with umask 077, the
# second with umask 022 and, when run as root, as the user nobody. The artefacts in every
# RELEASE_DIR given must be identical too.
#   packaging/reproducible.sh [--arm64] [RELEASE_DIR...]
set -euo pipefail

option=() arch=amd64
if [[ ${1:-} == --arm64 ]]; then
    option=(--arm64) arch=arm64
    shift
fi
source_dir=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# release CLONE USER UMASK: packaging/release.sh in a fresh clone of the last commit.
release() {
    local clone=$1 user=$2 mask=$3 as_user=()
    mkdir -p "$(dirname "$clone")"
    (umask "$mask" && git clone -q "$source_dir" "$clone")
    if [[ $user != "$(id -un)" ]]; then
        chown -R "$user" "$(dirname "$clone")"
        as_user=(setpriv --reuid="$user" --regid="$(id -gn "$user")" --clear-groups
            env HOME="$(dirname "$clone")")
    fi
    echo "reproducible: release in a clone as $user with umask $mask"
    (umask "$mask" && cd "$clone" && "${as_user[@]}" packaging/release.sh "${option[@]}") \
        >"$clone.log" 2>&1 || { cat "$clone.log"; exit 1; }
}

second_user=$(id -un)
[[ $(id -u) == 0 ]] && second_user=nobody
release "$work/first/paytools" "$(id -un)" 077
release "$work/second/elsewhere/paytools" "$second_user" 022

checksums() {
    (cd "$1" && sha256sum -- *.deb *.rpm *.tar.gz)
}
checksums "$work/first/paytools/build/release/$arch" | tee "$work/first.sums"
status=0
for dir in "$work/second/elsewhere/paytools/build/release/$arch" "$@"; do
    if ! checksums "$dir" | diff "$work/first.sums" -; then
        echo "reproducible: the artefacts in $dir differ" >&2
        status=1
    fi
done
if ((status == 0)); then
    echo "reproducible: identical in $((1 + $#)) more release folder(s), the second as $second_user with umask 022"
fi
exit "$status"
