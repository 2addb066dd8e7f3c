#!/usr/bin/env bash
# Makes the release of the last commit for one Debian architecture (this machine's unless
# named), each package built by its own format's tool from the source tarball:
#   packaging/release.sh [--arch ARCH] [--sign KEY]
# Writes build/release/ARCH/. What it writes and needs: docs/releasing.md.
set -euo pipefail
shopt -s inherit_errexit
umask 022 # installed folders follow the umask; the packages' are 0755

usage() {
    echo "usage: packaging/release.sh [--arch ARCH] [--sign KEY]" >&2
    exit 2
}
arch=$(dpkg --print-architecture) sign_key=
while (($# > 0)); do
    case $1 in
    --arch)
        arch=${2:-}
        [[ -n $arch ]] || usage
        shift
        ;;
    --sign)
        sign_key=${2:-}
        [[ -n $sign_key ]] || usage
        shift
        ;;
    *) usage ;;
    esac
    shift
done
cd "$(dirname "$0")/.."
# Every tool the release uses, named with its package before any work starts.
missing=()
need() { # PACKAGE COMMAND...
    local package=$1 command
    shift
    for command; do
        command -v "$command" >/dev/null || missing+=("$command ($package)")
    done
}
report_missing() {
    ((${#missing[@]} == 0)) && return
    echo "release: missing: ${missing[*]}" >&2
    echo "release: install the packages named in brackets (apt-get install ...)" >&2
    exit 1
}
need dpkg-dev dpkg-architecture dpkg-buildpackage dpkg-parsechangelog
need rpm rpm rpmbuild rpm2cpio
need git git
report_missing
if ! git rev-parse --git-dir >/dev/null 2>&1; then
    echo "release: needs the git repository: the source tarball is its last commit" >&2
    exit 1
fi
changed=$(git status --porcelain --untracked-files=no)
if [[ -n $changed ]]; then
    echo "release: these tracked files have uncommitted changes; a release is made from the last commit alone:" >&2
    echo "$changed" >&2
    exit 1
fi
# shellcheck source=packaging/architecture.sh
source packaging/architecture.sh "$arch"
need debhelper dh
need cmake cmake
need debugedit debugedit
need util-linux unshare
need tar tar
need gzip gzip
need coreutils sha256sum
need binutils objcopy
[[ $arch == $(dpkg --print-architecture) ]] || need "g++-$triplet" "$triplet-g++" "$triplet-strip" "$triplet-objdump"
((${#runner[@]} == 0)) || need qemu-user-static "${runner[0]}"
[[ -z $sign_key ]] || need gnupg gpg
# A static PIE whose toolchain's linker cannot pack its relocations is linked by lld.
lld=
if [[ $static_pie == yes && $packs_relocations == no ]]; then
    lld_commands=(/usr/lib/llvm-*/bin/ld.lld)
    if [[ -x ${lld_commands[0]} ]]; then
        lld=$(dpkg-query -S "${lld_commands[-1]}" | cut -d : -f 1)
    else
        missing+=("ld.lld (lld-16)")
    fi
fi
report_missing
repository=$PWD
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
# Nothing of the builder's shell that the build tools would read reaches a release.
while read -r variable; do
    unset "$variable"
done < <(compgen -e | grep -E '^(CC|CXX|CPP|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS|MAKEFLAGS|DEB_.*|CMAKE_.*|CTEST_.*|RPM_.*)$')
unset LANGUAGE
export LC_ALL=C.UTF-8 TZ=UTC

out=$repository/build/release/$arch
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
# Nothing of a failed release is left: neither its folders nor a release folder half written.
released=no
cleanup() {
    rm -rf "$work"
    [[ $released == yes ]] || rm -rf "$out"
}
trap cleanup EXIT
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
tarball=paytools-$version.tar.gz
log=$work/log

# Runs a step with its output in a log, shown when it fails.
step() { # WHAT COMMAND...
    echo "release: $1"
    shift
    "$@" >"$log" 2>&1 || { cat "$log"; echo "release: failed: $*" >&2; exit 1; }
}
unpack() { # FOLDER: the source tarball unpacked there, as $source
    mkdir -p "$1"
    tar -xzf "$out/$tarball" -C "$1"
    source=$1/paytools-$version
}

git archive --format=tar.gz --prefix="paytools-$version/" -o "$out/$tarball" HEAD

# --- The .deb and its dbgsym: dpkg-buildpackage with the kept debian/ folder.
unpack "$work/deb"
cp -R "$source/packaging/debian" "$source/debian"
cross=()
[[ $arch == $(dpkg --print-architecture) ]] || cross=(--host-arch="$arch" --build-profiles=cross)
(cd "$source" && step "dpkg-buildpackage for $arch" dpkg-buildpackage -b -us -uc "${cross[@]}")
mv "$work"/deb/*.deb "$out/"
# The record of what built the release, as dpkg wrote it, less what differs between two
# builds of the same commit by the same toolchain: the time, the folder, the environment and
# what dpkg notices of the machine beyond its packages (such as files in /usr/local).
buildinfo=paytools_${version}_$arch.buildinfo
awk '/^[^ ]/ { keep = $1 !~ /^(Build-Date|Build-Path|Build-Tainted-By|Environment):$/ } keep' \
    "$work/deb/$buildinfo" >"$out/$buildinfo"
# What dpkg does not know it used: the tools of the .rpm and the binary tarball.
echo "Release-Tools:" >>"$out/$buildinfo"
for package in rpm debugedit $lld tar gzip; do
    dpkg-query -W -f ' ${binary:Package} (= ${Version})\n' "$package" >>"$out/$buildinfo"
done

# --- The .rpm, its debuginfo and the .src.rpm: rpmbuild from the tarball, where rpm knows the CPU.
if [[ -n $rpm_cpu ]]; then
    # The .src.rpm keeps its spec with every macro expanded, folders included, so rpmbuild
    # works in one fixed folder whatever the release's: /mnt, as mock's /builddir inside its
    # chroot, seen by rpmbuild alone. A private mount namespace puts this release's own folder
    # there, so no other user or release can reach it.
    topdir=/mnt
    mkdir -p "$work/rpm/SOURCES" "$work/rpm/SPECS"
    cp "$out/$tarball" "$work/rpm/SOURCES/"
    cmake -DOUTPUT="$work/rpm/SPECS/paytools.spec" -P "$source/packaging/rpm-spec.cmake"
    rpm_options=(--define "_topdir $topdir" --define "_rpmdir $out" --define "_srcrpmdir $out"
        --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm")
    if ((${#cross[@]} > 0)); then
        rpm_options+=(--define "paytools_cross_options -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH=$arch"
            --define "__strip $triplet-strip" --define "__objdump $triplet-objdump")
    fi
    # The build tools come from dpkg here, not from rpm's own database.
    # shellcheck disable=SC2016 # the inner shell expands them
    step "rpmbuild for $rpm_cpu" unshare --user --map-root-user --mount -- \
        sh -c 'mount --bind "$0" /mnt && exec "$@"' "$work/rpm" \
        rpmbuild -ba --nodeps --target "$rpm_cpu" "${rpm_options[@]}" "$topdir/SPECS/paytools.spec"
else
    echo "release: rpm knows no CPU for $arch: no .rpm"
fi

# --- The static programs in one folder that runs from anywhere, where the toolchain can link them.
if [[ $static_pie == yes ]]; then
    unpack "$work/static"
    if ((${#cross[@]} > 0)); then
        (cd "$source" && DEB_HOST_ARCH=$arch step "static build for $arch" cmake --workflow --preset cross-static)
        build=$source/build/cross-static-$arch
    else
        (cd "$source" && step "static build" cmake --workflow --preset static)
        build=$source/build/static
    fi
    tree=paytools-$version-Linux-$cpu
    cmake --install "$build" --prefix "$work/tarball/$tree" --strip >/dev/null
    tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$SOURCE_DATE_EPOCH" -C "$work/tarball" "$tree" | gzip -9 -n >"$out/$tree.tar.gz"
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
