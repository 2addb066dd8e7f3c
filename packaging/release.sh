#!/usr/bin/env bash
# Makes one architecture of a release from the last commit alone, each archive written once by
# the tool made for its format:
#   packaging/release.sh [--arm64] [--sign KEY]
# It refuses a working tree with uncommitted changes to tracked files. It writes the source
# tarball first, unpacks it into a fresh folder, and makes both builds of the architecture
# there, in build folders of their own, with their tests; no build folder of the working
# tree, nor the builder's compiler flags, reach a release. Into build/release/amd64/ (or
# build/release/arm64/):
#   paytools-V.tar.gz                                  git archive; the last commit's source
#   paytools_V_ARCH.deb, paytools-dbgsym_V_ARCH.deb   dpkg-deb; the dynamic build (preset
#                                                       default or arm64), and its symbols
#   paytools-V-1.CPU.rpm, paytools-debuginfo-...rpm    rpmbuild, from the same build
#   paytools-V-Linux-CPU.tar.gz                        tar; the static build (preset static or
#                                                       arm64-static), runs on any Linux
#   SHA256SUMS
#   SHA256SUMS.asc, paytools-V.tar.gz.asc              with --sign: detached, ASCII-armoured
#                                                       OpenPGP signatures by gpg's KEY
# Every time in them is SOURCE_DATE_EPOCH (by default the last commit's time), so two runs
# give the same bytes, whatever the folder, user or umask.
# Needs dpkg-dev, rpm, elfutils and git (gnupg to sign); for arm64 also what the arm64 presets
# need, and the arm64 C library's symbols file, which it fetches with
# `apt-get download libc6:arm64`.
set -euo pipefail
umask 022 # installed folders follow the umask; the packages' are 0755

arch=amd64 cpu=x86_64 dynamic=default static=static sign_key=
while (($# > 0)); do
    case $1 in
    --arm64) arch=arm64 cpu=aarch64 dynamic=arm64 static=arm64-static ;;
    --sign)
        sign_key=${2:-}
        [[ -n $sign_key ]] || { echo "release: --sign needs a key" >&2; exit 2; }
        shift
        ;;
    *)
        echo "usage: packaging/release.sh [--arm64] [--sign KEY]" >&2
        exit 2
        ;;
    esac
    shift
done
cd "$(dirname "$0")/.."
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
repository=$PWD
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
# dpkg-shlibdeps and dpkg-gencontrol look at the architecture packaged for.
export DEB_HOST_ARCH=$arch
# What the builder's shell would hand CMake at configuration does not reach a release.
unset CXX CXXFLAGS CPPFLAGS LDFLAGS CMAKE_BUILD_TYPE CMAKE_GENERATOR CMAKE_TOOLCHAIN_FILE \
    CMAKE_PREFIX_PATH CMAKE_EXPORT_COMPILE_COMMANDS

out=$repository/build/release/$arch
work=$repository/build/release/work-$arch
rm -rf "$out" "$work"
mkdir -p "$out" "$work"
version=$(dpkg-parsechangelog -l packaging/changelog -S Version)

# --- The source, and both builds made from it alone.
git archive --format=tar.gz --prefix="paytools-$version/" -o "$out/paytools-$version.tar.gz" HEAD
tar -xzf "$out/paytools-$version.tar.gz" -C "$work"
cd "$work/paytools-$version"
cmake --workflow --preset "$dynamic"
cmake --workflow --preset "$static"
build=$PWD/build/$dynamic

# The binary tools of the architecture packaged for.
tool() {
    sed -n "s/^CMAKE_$1:FILEPATH=//p" "$build/CMakeCache.txt"
}
objcopy=$(tool OBJCOPY)

# Every time in a tree is SOURCE_DATE_EPOCH: the archivers only lower later times.
set_times() {
    find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# --- The .deb and its dbgsym, laid out as Debian's tools expect: debian/PACKAGE/.
deb=$work/deb
main=$deb/debian/paytools dbgsym=$deb/debian/paytools-dbgsym
mkdir -p "$deb/debian" "$main/DEBIAN" "$dbgsym/DEBIAN"
cp "$build/packaging/control" "$deb/debian/control"
cp packaging/changelog "$deb/debian/changelog"
DESTDIR=$main cmake --install "$build" --prefix /usr --strip
DESTDIR=$work/unstripped cmake --install "$build" --prefix /usr

# Each program's symbols go to the file named by its build ID, where debuggers look, and the
# stripped program links to it.
build_ids=()
for program in "$main"/usr/bin/*; do
    id=$(readelf -nW "$program" | sed -n 's/.*Build ID: *//p')
    debug_file=$dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    mkdir -p "${debug_file%/*}"
    "$objcopy" --only-keep-debug --compress-debug-sections \
        "$work/unstripped/usr/bin/${program##*/}" "$debug_file"
    chmod 0644 "$debug_file"
    "$objcopy" --add-gnu-debuglink="$debug_file" "$program"
    build_ids+=("$id")
done
mkdir -p "$dbgsym/usr/share/doc"
ln -s paytools "$dbgsym/usr/share/doc/paytools-dbgsym"

# Depends comes from the symbols file of each library the programs need; for arm64, from an
# unpacked libc6:arm64, so that the machine's own C library stays as it is.
shlibdeps_options=()
if [[ $arch != $(dpkg --print-architecture) ]]; then
    cache=$repository/build/release/libc6-$arch
    if ! compgen -G "$cache/libc6_*_$arch.deb" >/dev/null; then
        mkdir -p "$cache"
        (cd "$cache" && apt-get download "libc6:$arch")
    fi
    dpkg-deb -R "$(compgen -G "$cache/libc6_*_$arch.deb" | head -n 1)" "$work/libc6"
    shlibdeps_options=(-S"$work/libc6")
fi
(
    cd "$deb"
    dpkg-shlibdeps "${shlibdeps_options[@]}" -Tdebian/paytools.substvars debian/paytools/usr/bin/*
    dpkg-gencontrol -ppaytools -Pdebian/paytools -Tdebian/paytools.substvars
    # As debhelper writes a dbgsym package's control file.
    dpkg-gencontrol -ppaytools -Pdebian/paytools-dbgsym -Tdebian/paytools.substvars \
        -DPackage=paytools-dbgsym -DSection=debug -DPriority=optional \
        "-DDepends=paytools (= \${binary:Version})" "-DDescription=debug symbols for paytools" \
        -DAuto-Built-Package=debug-symbols "-DBuild-Ids=${build_ids[*]}" -UHomepage
)
for tree in "$main" "$dbgsym"; do
    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum >DEBIAN/md5sums)
    set_times "$tree"
    dpkg-deb --root-owner-group --build "$tree" "$out"
done

# --- The .rpm and its debuginfo: rpmbuild installs the same build, strips it and keeps the
# symbols with rpm's own %debug_package.
rpmbuild -bb --target "$cpu" --quiet \
    --define "_topdir $work/rpm" --define "_rpmdir $out" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "__strip $(tool STRIP)" --define "__objdump $(tool OBJDUMP)" \
    "$build/packaging/paytools.spec"

# --- The static programs in one folder that runs from anywhere.
tree=paytools-$version-Linux-$cpu
cmake --install "build/$static" --prefix "$work/tarball/$tree" --strip
tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -C "$work/tarball" "$tree" | gzip -9 -n >"$out/$tree.tar.gz"

(cd "$out" && sha256sum -- *.deb *.rpm *.tar.gz >SHA256SUMS)
# Signing last changes no artefact, and SHA256SUMS does not list the signatures.
if [[ -n $sign_key ]]; then
    for file in SHA256SUMS "paytools-$version.tar.gz"; do
        gpg --batch --yes --local-user "$sign_key" --armor --detach-sign \
            --output "$out/$file.asc" "$out/$file"
    done
fi
cd "$repository"
rm -rf "$work"
echo "release: $out"
cat "$out/SHA256SUMS"
