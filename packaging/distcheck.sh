#!/usr/bin/env bash
# What `make distcheck` does for GNU projects, for the source tarball of a release folder of
# any architecture: builds it read-only and out of tree as distributions build, with no
# warning, runs the tests, and checks that its installation holds the files of the release's
# .deb. (The Debian builds with other DEB_BUILD_OPTIONS and flags are sbuild's, in CI.)
#   packaging/distcheck.sh RELEASE_DIR
set -euo pipefail
shopt -s extglob

release_dir=$(realpath "$1")
tarballs=("$release_dir"/paytools-+([0-9.]).tar.gz)
debs=("$release_dir"/paytools_*.deb)
if [[ ! -f ${tarballs[0]} || ! -f ${debs[0]} ]]; then
    echo "distcheck: $release_dir needs the source tarball and the .deb (packaging/release.sh)" >&2
    exit 1
fi
arch=$(dpkg-deb -f "${debs[0]}" Architecture)

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"
# Folders that an installation creates follow the umask (as with `make install`); the .deb's
# are 0755.
umask 022

echo "distcheck: ${tarballs[0]##*/} for $arch"
tar -xzf "${tarballs[0]}" -C "$work"
unpacked=("$work"/*/)
source_dir=${unpacked[0]%/}
chmod -R a-w "$source_dir"

# Root may write to a read-only tree: build as nobody then, so a write into it fails.
as_builder=()
mkdir "$work/build" "$work/destdir"
if [[ $(id -u) == 0 ]]; then
    chown nobody "$work/build" "$work/destdir"
    as_builder=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work/build")
fi

# As debhelper's cmake build system configures: CPPFLAGS go with the compiler flags.
flags() {
    (cd "$source_dir" && DEB_HOST_ARCH=$arch dpkg-buildflags --get "$1")
}
cross=()
if [[ $arch != $(dpkg --print-architecture) ]]; then
    cross=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/debian-cross.cmake" -DDEB_HOST_ARCH="$arch")
fi
cxxflags="$(flags CXXFLAGS) $(flags CPPFLAGS)" ldflags=$(flags LDFLAGS)
echo "CXXFLAGS=$cxxflags"
echo "LDFLAGS=$ldflags"
"${as_builder[@]}" env CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" \
    cmake -S "$source_dir" -B "$work/build" "${cross[@]}" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
"${as_builder[@]}" cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
if grep -i 'warning' "$work/configure.log" "$work/build.log"; then
    echo "distcheck: the build warned" >&2
    exit 1
fi
echo "distcheck: built with dpkg-buildflags, no warning"
(cd "$work/build" && "${as_builder[@]}" ctest --output-on-failure --no-tests=error >"$work/test.log") ||
    { cat "$work/test.log"; exit 1; }
grep "tests passed" "$work/test.log"
"${as_builder[@]}" env DESTDIR="$work/destdir" cmake --install "$work/build" >/dev/null

# Every file and folder with its type and mode, and the contents of every file that is no
# program.
inventory() {
    (
        cd "$1"
        find . -mindepth 1 -printf '%y %m %p\n' | sort
        find . -type f ! -path './usr/bin/*' -exec sha256sum {} + | sort -k 2
    )
}
dpkg-deb -x "${debs[0]}" "$work/deb"
# What debhelper adds to every package of its own: the Debian changelog and the overrides.
rm "$work/deb/usr/share/doc/paytools/changelog.Debian.gz"
rm -r "$work/deb/usr/share/lintian"
if ! diff -u <(inventory "$work/deb") <(inventory "$work/destdir"); then
    echo "distcheck: the installation (+) differs from the .deb (-)" >&2
    exit 1
fi
echo "distcheck: installed the files of the .deb"
