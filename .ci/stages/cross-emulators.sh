#!/usr/bin/env bash
# Two cross builds of architectures that packaging/architectures marks cross: one with no
# emulator, which must build, say that its programs cannot run here and leave its tests out
# without failing; one given another architecture's qemu, which configuration must refuse,
# naming the architecture and the command:
#   .ci/stages/cross-emulators.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# Two cross-tested architectures whose qemu differ.
read -r first first_qemu second _ < <(awk '!/^#/ && $5 ~ /cross/ { print $1, $3 }' packaging/architectures |
    awk 'NR == 1 { first = $0; qemu = $2; next } $2 != qemu { print first, $0; exit }')
triplet() { dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE 2>/dev/null; }
# (Tests off, without GoogleTest or man-db: debian-variants' nocheck build.)
folder=build/$first-no-emulator
echo "== $first, with no emulator: it says so, builds, and ctest does not fail"
cmake -S . -B "$folder" -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH="$first" \
    -DPAYTOOLS_QEMU= -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$folder.log" 2>&1 || { cat "$folder.log"; exit 1; }
grep "Tests: programs for $(triplet "$first") cannot run here" "$folder.log" ||
    { cat "$folder.log"; echo "cross-emulators: no word that $first's programs cannot run" >&2; exit 1; }
cmake --build "$folder"
(cd "$folder" && ctest --output-on-failure) >"$folder-test.log" 2>&1 || { cat "$folder-test.log"; exit 1; }
grep 'program_tests (Disabled)' "$folder-test.log" ||
    { cat "$folder-test.log"; echo "cross-emulators: the tests of $first were not left out" >&2; exit 1; }

folder=build/$second-wrong-emulator
echo "== $second under qemu-$first_qemu-static: configuration stops, naming the architecture and the command"
if cmake -S . -B "$folder" -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH="$second" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-$first_qemu-static" >"$folder.log" 2>&1; then
    cat "$folder.log"
    echo "cross-emulators: a wrong emulator was accepted" >&2
    exit 1
fi
grep -A3 "$(triplet "$second") do not run under the emulator" "$folder.log" ||
    { cat "$folder.log"; echo "cross-emulators: the refusal did not name $second" >&2; exit 1; }
grep -q "qemu-$first_qemu-static" "$folder.log" ||
    { cat "$folder.log"; echo "cross-emulators: the refusal did not name qemu-$first_qemu-static" >&2; exit 1; }
