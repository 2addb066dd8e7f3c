#!/usr/bin/env bash
# Two cross builds of architectures that packaging/architectures marks cross: one with no
# emulator, which must build, say that its programs cannot run here and leave its tests out
# without failing; one given another architecture's qemu, which configuration must refuse,
# naming the architecture and the command:
#   .ci/stages/cross-emulators.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
# Two cross-tested architectures whose qemu differ: the first of each of the first two qemus.
pair=$(packaging/project.py architectures --ci cross --one-per qemu debian qemu triplet)
{ read -r first first_qemu first_triplet; read -r second _ second_triplet || true; } <<<"$pair"
[[ -n $second ]] || die "packaging/architectures marks no two architectures cross whose qemu differ"
folder=build/$first-no-emulator
echo "== $first, with no emulator: it says so, builds, and ctest does not fail"
cmake -S . -B "$folder" -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH="$first" \
    -DPAYTOOLS_QEMU= -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$folder.log" 2>&1 || { cat "$folder.log"; exit 1; }
grep "Tests: programs for $first_triplet cannot run here" "$folder.log" ||
    die --log "$folder.log" "no word that $first's programs cannot run"
cmake --build "$folder"
(cd "$folder" && ctest --output-on-failure) >"$folder-test.log" 2>&1 || { cat "$folder-test.log"; exit 1; }
grep 'program_tests (Disabled)' "$folder-test.log" ||
    die --log "$folder-test.log" "the tests of $first were not left out"

folder=build/$second-wrong-emulator
echo "== $second under qemu-$first_qemu-static: configuration stops, naming the architecture and the command"
must_refuse "$folder.log" "programs for $second_triplet do not run under the emulator" \
    cmake -S . -B "$folder" -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH="$second" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-$first_qemu-static"
# cmake wraps its message: the command follows on the lines after, up to a blank one.
sed -n '/do not run under the emulator/,/^$/p' "$folder.log" | grep "qemu-$first_qemu-static" ||
    die --log "$folder.log" "the refusal did not name qemu-$first_qemu-static"
