#!/usr/bin/env bash
# Cross-builds every architecture that packaging/architectures marks cross and runs its tests
# (how they run its programs, and which skip themselves under an emulator:
# cmake/PaytoolsTestRunner.cmake); an architecture whose programs cannot run here fails, so a
# wrong qemu in the table cannot leave its tests out:
#   .ci/stages/cross.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
# None marked cross fails here: a stage that built nothing would pass.
cross=$(packaging/project.py architectures --ci cross debian)
mapfile -t cross_tested <<<"$cross"
broken=()
for arch in "${cross_tested[@]}"; do
    echo "== $arch: cross-built, its tests run"
    log=build/cross-$arch.log
    if ! DEB_HOST_ARCH=$arch cmake --workflow --preset cross >"$log" 2>&1; then
        cat "$log"
        broken+=("$arch")
    elif ! grep "^-- Tests: programs for \S* run " "$log"; then
        cat "$log"
        echo "cross: the programs of $arch were not run" >&2
        broken+=("$arch")
    else
        tail -n 3 "$log"
    fi
done
((${#broken[@]} == 0)) || die "failed for ${broken[*]}"
