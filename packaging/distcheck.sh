#!/usr/bin/env bash
# What `make distcheck` does for GNU projects, for the source tarball in BUILD_DIR (target
# dist): unpacks it, makes the source tree read-only, configures, builds and tests out of
# tree, installs into a temporary DESTDIR and checks that the installation holds exactly the
# files of BUILD_DIR's .deb. Then packages the tarball's build and checks that the .deb, .rpm
# and .tar.gz are bit-identical to BUILD_DIR's.
#   packaging/distcheck.sh BUILD_DIR
set -euo pipefail

build_dir=$(realpath "$1")
shopt -s nullglob extglob
tarballs=("$build_dir"/paytools-+([0-9.]).tar.gz)
debs=("$build_dir"/paytools_*.deb)
if ((${#tarballs[@]} != 1 || ${#debs[@]} != 1)); then
    echo "distcheck: $build_dir needs one source tarball (target dist) and one .deb (cpack)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"
# Folders that an installation creates follow the umask (as with `make install`); the .deb's
# are 0755.
umask 022

echo "distcheck: ${tarballs[0]##*/}"
if tar -tzf "${tarballs[0]}" | grep -E '(^|/)(\.git|build)/'; then
    echo "distcheck: the tarball holds a repository or build folder" >&2
    exit 1
fi
tar -xzf "${tarballs[0]}" -C "$work"
source_dir=("$work"/*/)
chmod -R a-w "$work"/*/

# Root may write to a read-only tree: build as nobody then, so a write into it fails.
as_builder=()
mkdir "$work/build" "$work/destdir"
if [[ $(id -u) == 0 ]]; then
    chown nobody "$work/build" "$work/destdir"
    as_builder=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work/build")
fi

"${as_builder[@]}" cmake -S "${source_dir[0]}" -B "$work/build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
"${as_builder[@]}" cmake --build "$work/build" -j "$(nproc)"
(cd "$work/build" && "${as_builder[@]}" ctest --output-on-failure --no-tests=error)
"${as_builder[@]}" env DESTDIR="$work/destdir" cmake --install "$work/build" --prefix /usr

# Every file and folder with its type, mode and contents.
inventory() {
    (
        cd "$1"
        find . -mindepth 1 -printf '%y %m %p\n' | sort
        find . -type f -exec sha256sum {} + | sort -k 2
    )
}
dpkg-deb -x "${debs[0]}" "$work/deb"
if ! diff -u <(inventory "$work/deb") <(inventory "$work/destdir"); then
    echo "distcheck: the installation (+) differs from the .deb (-)" >&2
    exit 1
fi
echo "distcheck: installed files are the .deb's"

(cd "$work/build" && "${as_builder[@]}" cpack >/dev/null)
for package in "$build_dir"/paytools_*.deb "$build_dir"/paytools-*.rpm "$build_dir"/paytools-*-Linux-*.tar.gz; do
    if ! cmp "$package" "$work/build/${package##*/}"; then
        echo "distcheck: ${package##*/} from the tarball differs from $build_dir's" >&2
        exit 1
    fi
done
echo "distcheck: packages from the tarball are bit-identical to $build_dir's"
