#!/usr/bin/env bash
# Makes the release of the last commit for one Debian architecture (this machine's unless
# named), each package built by its own format's tool from the source tarball: the Debian
# source package, its .debs by sbuild in a clean chroot, the .rpm by rpmbuild, the static
# programs by CMake:
#   packaging/release.sh [--arch ARCH] [--sign KEY] [--debs-from RELEASE_DIR]
# --debs-from takes the .debs and their record from an earlier release of the same commit in
# place of building them (reproducible.sh's rebuild: sbuild's own is checked apart). Writes
# build/release/ARCH/. What it writes and needs: docs/releasing.md.
set -euo pipefail
shopt -s inherit_errexit extglob
umask 022 # installed folders follow the umask; the packages' are 0755

usage() { echo "usage: packaging/release.sh [--arch ARCH] [--sign KEY] [--debs-from RELEASE_DIR]" >&2; exit 2; }
arch='' sign_key='' debs_from=''
while (($# > 0)); do
    case $1 in
    --arch) arch=${2:-} ;;
    --sign) sign_key=${2:-} ;;
    --debs-from) debs_from=$(realpath "${2:-.}") ;;
    *) usage ;;
    esac
    [[ -n ${2:-} ]] || usage
    shift 2
done
cd "$(dirname "$0")/.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
[[ -n $arch ]] || arch=$(native_arch)
# Every tool the release uses, named with its package before any work starts; but those of
# Debian's essential packages (tar, gzip, coreutils, util-linux), and sbuild's, which
# packaging/sbuild.sh names when it starts.
need dpkg-dev dpkg-architecture dpkg-source dpkg-parsechangelog
need rpm rpm rpmbuild
need git git
report_missing
# (Outside a git repository git stops it, saying so: the source tarball is the last commit.)
changed=$(git status --porcelain --untracked-files=no)
[[ -z $changed ]] ||
    die "these tracked files have uncommitted changes; a release is made from the last commit alone:"$'\n'"$changed"
# What packaging/architectures and dpkg say of the architecture (packaging/project.py).
row=$(packaging/project.py architecture "$arch" triplet cpu rpm static lld ld.lld emulator)
read -r triplet cpu rpm_cpu static_pie lld lld_program emulator <<<"$row"
[[ $lld != - ]] || lld='' lld_program=''
need cmake cmake
need debugedit debugedit
# rpmbuild's find-debuginfo splits and strips with it, and without it packs unstripped programs.
need elfutils eu-strip
need binutils objcopy
is_native "$arch" || need "g++-$triplet" "$triplet-g++" "$triplet-strip" "$triplet-objdump"
[[ $emulator == - ]] || need qemu-user-static "$emulator"
[[ -z $sign_key ]] || need gnupg gpg
need rpmlint rpmlint
# Where the toolchain's own linker cannot pack a static PIE's relocations, the lld that
# packaging/architectures names links them, and the release records its version.
[[ -z $lld ]] || need "$lld" "$lld_program"
report_missing
repository=$PWD
# Every time in every artefact is the changelog's, as dpkg takes it for a Debian build.
SOURCE_DATE_EPOCH=$(changelog Timestamp)
export SOURCE_DATE_EPOCH
unset LANGUAGE
export LC_ALL=C.UTF-8 TZ=UTC

out=$repository/build/release/$arch
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
# Nothing of the builder's shell reaches what the packages are made of: git, tar, gzip,
# dpkg-source, rpmbuild and CMake start from these variables alone, with a HOME of their own,
# empty (rpmbuild reads ~/.rpmmacros, the compiler CPATH, CMake CXXFLAGS, tar TAR_OPTIONS).
# faketime's variables pass, so that a clock reprotest moves reaches them too. (sbuild starts
# the .debs' build from a clean environment of its own.)
mkdir "$work/home"
clean=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" LC_ALL=C.UTF-8 TZ=UTC
    SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" "LD_PRELOAD=${LD_PRELOAD:-}" "FAKETIME=${FAKETIME:-}"
    "FAKETIME_SHARED=${FAKETIME_SHARED:-}")
# Nothing of a failed release is left but its logs, which are written where they stay: neither
# its folders nor a release folder half written.
released=no
logs=$repository/build/release-failed/$arch
rm -rf "$logs"
mkdir -p "$logs"
cleanup() {
    rm -rf "$work"
    if [[ $released == yes ]]; then
        rm -rf "$logs" && rmdir --ignore-fail-on-non-empty "${logs%/*}"
    else
        rm -rf "$out"
        echo "release: failed; its logs are in ${logs#"$repository"/}/" >&2
    fi
}
trap cleanup EXIT
debian_version=$(changelog Version)
version=${debian_version%-*}
tarball=paytools-$version.tar.gz

# Runs a step with its output in a log of its own, $log, numbered after those before it (steps
# run in subshells too), shown when it fails.
step() { # WHAT COMMAND...
    echo "release: $1"
    local before
    before=$(find "$logs" -maxdepth 1 -name '*.log' | wc -l)
    log=$logs/$((before + 1))-${1//[^a-z0-9]/-}.log
    shift
    "$@" >"$log" 2>&1 || die --log "$log" "failed: $*"
}
unpack() { # FOLDER: the source tarball unpacked there, as $source
    mkdir -p "$1"
    "${clean[@]}" tar -xzf "$out/$tarball" -C "$1"
    source=$1/paytools-$version
}

# --- The source tarball: the last commit, every member at SOURCE_DATE_EPOCH, owned by root,
# writable by its owner alone.
mkdir "$work/git"
"${clean[@]}" git archive --format=tar --prefix="paytools-$version/" HEAD | "${clean[@]}" tar -x -C "$work/git"
"${clean[@]}" tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mode=go-w \
    --mtime="@$SOURCE_DATE_EPOCH" -C "$work/git" "paytools-$version" | "${clean[@]}" gzip -9 -n >"$out/$tarball"

# --- The Debian source package: that tarball as its .orig.tar.gz, and packaging/debian.
unpack "$work/dsc"
cp -R "$source/packaging/debian" "$source/debian"
cp "$out/$tarball" "$work/dsc/paytools_$version.orig.tar.gz"
(cd "$work/dsc" && step "dpkg-source for paytools $debian_version" "${clean[@]}" dpkg-source -b "paytools-$version")
dsc=paytools_$debian_version.dsc
cp "$work/dsc/$dsc" "$work/dsc/paytools_$version.orig.tar.gz" "$work/dsc/paytools_$debian_version".debian.tar.* "$out/"

# --- The .deb and its dbgsym: sbuild from the .dsc, cross-built for a foreign architecture.
buildinfo=paytools_${debian_version}_$arch.buildinfo
if [[ -n $debs_from ]]; then
    echo "release: the .debs and their record from $debs_from"
    cp "$debs_from"/paytools_"$debian_version"_"$arch".deb "$debs_from"/paytools-dbgsym_"$debian_version"_"$arch".deb \
        "$debs_from/$buildinfo" "$out/"
else
    host=()
    # A cross build runs its tests too, under qemu: the cross profile alone, no nocheck, and
    # dh told that the programs of the host architecture run here.
    is_native "$arch" ||
        host=(--host "$arch" --profiles cross --env DEB_BUILD_OPTIONS=crossbuildcanrunhostbinaries)
    # Its folder holds sbuild's log, kept with the others if the release fails.
    step "sbuild for $arch" packaging/sbuild.sh "${host[@]}" "$out/$dsc" "$logs/sbuild"
    cp "$logs"/sbuild/*.deb "$out/"
    # The record of what built the release (packaging/buildinfo.py says what it drops and adds).
    # shellcheck disable=SC2086 # $lld: a package, or none
    packaging/buildinfo.py "$logs/sbuild/$buildinfo" "$out/$buildinfo" rpm debugedit $lld tar gzip
fi

# --- The .rpm, its debuginfo and the .src.rpm: rpmbuild from the tarball, then rpmlint.
# The .src.rpm keeps its spec with every macro expanded, folders included, so rpmbuild
# works in one fixed folder whatever the release's: /mnt, as mock's /builddir inside its
# chroot, seen by rpmbuild alone. A private mount namespace puts this release's own folder
# there, so no other user or release can reach it.
topdir=/mnt
mkdir -p "$work/rpm/SOURCES" "$work/rpm/SPECS"
cp "$out/$tarball" "$work/rpm/SOURCES/"
"${clean[@]}" cmake -DOUTPUT="$work/rpm/SPECS/paytools.spec" -P packaging/rpm-spec.cmake
rpm_options=(--define "_topdir $topdir" --define "_rpmdir $out" --define "_srcrpmdir $out"
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm")
if ! is_native "$arch"; then
    rpm_options+=(--define "paytools_cross_options -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH=$arch"
        --define "__strip $triplet-strip" --define "__objdump $triplet-objdump")
fi
# The build tools come from dpkg here, not from rpm's own database.
# shellcheck disable=SC2016 # the inner shell expands them
step "rpmbuild for $rpm_cpu" "${clean[@]}" unshare --user --map-root-user --mount -- \
    sh -c 'mount --bind "$0" /mnt && exec "$@"' "$work/rpm" \
    rpmbuild -ba --nodeps --target "$rpm_cpu" "${rpm_options[@]}" "$topdir/SPECS/paytools.spec"
# Unsigned until it is published: packaging/repository.py signs it, and checks the signature with rpm -K.
echo 'addFilter("no-signature")' >"$work/unsigned.rpmlintrc"
step "rpmlint" rpmlint --strict -c packaging/rpmlint.toml -r "$work/unsigned.rpmlintrc" \
    "$out"/paytools-+([0-9.])-1."$rpm_cpu".rpm

# --- The static programs in one folder that runs from anywhere, where the toolchain can link them.
if [[ $static_pie == yes ]]; then
    unpack "$work/static"
    preset=static build=$source/build/static static_env=("${clean[@]}")
    if ! is_native "$arch"; then
        preset=cross-static build=$source/build/cross-static-$arch static_env+=(DEB_HOST_ARCH="$arch")
    fi
    (
        cd "$source"
        step "static build for $arch: configure" "${static_env[@]}" cmake --preset "$preset" \
            ${lld:+"-DPAYTOOLS_LLD=$lld_program"}
        step "static build for $arch: build" "${static_env[@]}" cmake --build --preset "$preset"
        step "static build for $arch: test" "${static_env[@]}" ctest --preset "$preset"
    )
    tree=paytools-$version-Linux-$cpu
    "${clean[@]}" cmake --install "$build" --prefix "$work/tarball/$tree" --strip >/dev/null
    "${clean[@]}" tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$SOURCE_DATE_EPOCH" -C "$work/tarball" "$tree" | "${clean[@]}" gzip -9 -n >"$out/$tree.tar.gz"
else
    echo "release: the $triplet toolchain links no static PIE: no binary tarball"
fi

(cd "$out" && sha256sum -- * >SHA256SUMS)
# Signing last changes no artefact, and SHA256SUMS does not list the signatures.
if [[ -n $sign_key ]]; then
    for file in SHA256SUMS "$tarball"; do
        gpg --batch --yes --local-user "$sign_key" --armor --detach-sign \
            --output "$out/$file.asc" "$out/$file"
    done
fi
released=yes
echo "release: $out"
cat "$out/SHA256SUMS"
