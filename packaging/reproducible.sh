#!/usr/bin/env bash
# Rebuilds the release in RELEASE_DIR with reprotest, varying everything reprotest can vary
# here, and fails with diffoscope's account of the first differences when any artefact
# differs from RELEASE_DIR's. The .debs are taken from RELEASE_DIR, not built again: sbuild
# builds them in a chroot of its own, where these variations do not reach, and CI rebuilds
# them with sbuild as another user on another path.
#   packaging/reproducible.sh RELEASE_DIR
# A variation that cannot be applied here fails the run, naming it.
# The rebuild starts from a clone of the last commit that also holds an untracked file and the
# everyday build folders configured at another optimisation level, and is given hostile
# compiler flags: none of them may reach a release. What is varied and how to read a failure:
# docs/releasing.md.
set -euo pipefail
shopt -s inherit_errexit

usage() {
    echo "usage: packaging/reproducible.sh RELEASE_DIR" >&2
    exit 2
}
(($# == 1)) || usage
# shellcheck source=packaging/lib.sh
source "$(dirname "$0")/lib.sh"
need reprotest reprotest
need disorderfs disorderfs
report_missing
release_dir=$(realpath "$1")
# cannot_vary VARIATION WHY: a variation left out would pass unseen, so the run fails.
cannot_vary() { die "cannot vary $1: $2"; }
debs=("$release_dir"/paytools_*.deb)
[[ -f ${debs[0]} ]] || die "$release_dir holds no release"
arch=$(dpkg-deb -f "${debs[0]}" Architecture)
repository=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'umount "$work/fuse-probe" 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"

# The control build is the release given; its signatures are no artefact of a build.
mkdir -p "$work/control/source-root/build/release/$arch"
cp "$release_dir"/* "$work/control/source-root/build/release/$arch/"
rm -f "$work/control/source-root/build/release/$arch"/*.asc

git clone -q "$repository" "$work/source"
echo "not part of the release" >"$work/source/untracked-notes.txt"
for preset in default static; do
    (cd "$work/source" && cmake --preset "$preset" -DCMAKE_CXX_FLAGS=-O1 >/dev/null)
done

variations=(+all)
# The second user, for user_group: reprotest switches to it with sudo.
builder=paytools-rebuilder
if [[ $(id -u) == 0 ]]; then
    id "$builder" >/dev/null 2>&1 || useradd --system --user-group --no-create-home "$builder"
    variations+=("user_group.available+=$builder:$builder" domain_host.use_sudo=1)
    # reprotest 0.7.23 calls `sudo -h localhost`, which sudo 1.9 refuses but with -l, also in
    # the commands it nests; and sudo's secure_path would undo the PATH variation. This sudo
    # leaves the host out and hands the commands the PATH varied, less reprotest's own
    # wrappers, which are for root alone.
    mkdir -p "$work/bin"
    cat >"$work/bin/sudo" <<'SUDO'
#!/bin/sh
PATH=$(echo "$PATH" | tr : '\n' | grep -v '/reprotest\.[^/]*/bin$' | paste -s -d :)
state=copy
for arg; do
    shift
    case $state/$arg in
    */-h) state=host/$state ;;
    host/*/localhost) state=${state#host/} ;;
    copy/env) set -- "$@" env && state=env ;;
    env/-u) set -- "$@" -u && state=unset ;;
    unset/*) set -- "$@" "$arg" && state=env ;;
    env/*) set -- "$@" "PATH=$PATH" "$arg" && state=copy ;;
    *) set -- "$@" "$arg" ;;
    esac
done
exec /usr/bin/sudo "$@"
SUDO
    chmod 755 "$work/bin/sudo"
else
    cannot_vary user_group "not root, so no second user to build as"
fi
# fileordering mounts the source through disorderfs, as the user who builds: it needs FUSE,
# open to that user (Debian's udev opens /dev/fuse to all; a container may not).
mkdir "$work/fuse-probe" "$work/fuse-source"
chown "$builder" "$work/fuse-probe" "$work/fuse-source"
# (Its error goes to a file: a mount left running would hold a pipe open.)
as_user "$builder" disorderfs --quiet "$work/fuse-source" "$work/fuse-probe" 2>"$work/fuse-probe.log" ||
    cannot_vary fileordering "disorderfs, run as $builder, cannot mount through FUSE here: $(<"$work/fuse-probe.log")"
fusermount -u "$work/fuse-probe"
# The clock moves a year and a half ahead (faketime).
variations+=("time.faketimes+=+540days")
[[ -d $work/bin ]] && export PATH="$work/bin:$PATH"

# diffoscope's whole report, when the rebuild differs, beside the release folder.
report=$(dirname "$release_dir")/reproducible-$arch.diffoscope.txt
rm -f "$report"
IFS=, && vary="${variations[*]}" && unset IFS
echo "reproducible: reprotest for $arch, varying $vary"
# The command reprotest runs, its paths quoted for the shell that runs it.
printf -v build_command 'CXXFLAGS=-O0 CPPFLAGS=-D_FORTIFY_SOURCE=1 LDFLAGS=-Wl,-z,lazy packaging/release.sh --arch %q --debs-from %q' \
    "$arch" "$work/control/source-root/build/release/$arch"
status=0
(cd "$work/source" && reprotest --verbosity 1 --min-cpus=1 \
    --vary="$vary" --control-build "$work/control" \
    --store-dir "$work/store" \
    --diffoscope-arg=--text="$report" --diffoscope-arg=--max-report-size=2000000 \
    -c "$build_command" \
    . "build/release/$arch/*") || status=$?
if ((status != 0)); then
    if [[ -s $report ]]; then
        echo "reproducible: the first lines of diffoscope's report (all of it: $report):" >&2
        head -n 150 "$report" | cut -c 1-200 >&2
    fi
    die "the rebuild of $arch differs from $release_dir, or did not build"
fi
echo "reproducible: $arch rebuilt bit for bit under every variation named above"
