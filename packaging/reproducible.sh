#!/usr/bin/env bash
# Builds the packages of the last commit twice and checks that they are bit-identical: from
# clones in two different folders, one after the other, with umask 077 for the first clone
# and build and 002 for the second; the first through the package workflow preset, the second
# with plain cmake and cpack. The packages of every BUILD_DIR given must be identical too.
# With --arm64, the arm64 packages (workflow preset arm64-package, the arm64 toolchain file).
#   packaging/reproducible.sh [--arm64] [BUILD_DIR...]
set -euo pipefail

workflow=package first_build=build/default toolchain=()
if [[ ${1:-} == --arm64 ]]; then
    workflow=arm64-package first_build=build/arm64
    toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
    shift
fi
source_dir=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(
    umask 077
    git clone -q "$source_dir" "$work/first"
    cd "$work/first"
    cmake --workflow --preset "$workflow" >"$work/first.log" 2>&1 || { cat "$work/first.log"; exit 1; }
)
(
    umask 002
    git clone -q "$source_dir" "$work/second/clone"
    cd "$work/second/clone"
    cmake -S . -B "$work/second/out" "${toolchain[@]}" >"$work/second.log" 2>&1 &&
        cmake --build "$work/second/out" -j "$(nproc)" >>"$work/second.log" 2>&1 &&
        (cd "$work/second/out" && cpack >>"$work/second.log" 2>&1) || { cat "$work/second.log"; exit 1; }
)

checksums() {
    (cd "$1" && sha256sum paytools_*.deb paytools-*.rpm paytools-*-Linux-*.tar.gz)
}
echo "reproducible: first build ($workflow workflow preset, umask 077)"
checksums "$work/first/$first_build" | tee "$work/first.sums"
status=0
for dir in "$work/second/out" "$@"; do
    if ! checksums "$dir" | diff "$work/first.sums" -; then
        echo "reproducible: the packages in $dir differ" >&2
        status=1
    fi
done
if ((status == 0)); then
    echo "reproducible: identical in $((1 + $#)) more build folder(s), the second with umask 002 and plain cmake and cpack"
fi
exit "$status"
