#!/usr/bin/env bash
# A read-only clone of the checkout on a path with a space, built out of tree and tested, as
# nobody when run as root (root writes where it likes: a build that wrote into the source would
# pass unseen). The folder is a new one under TMPDIR, which every user may enter wherever the
# checkout lives:
#   .ci/stages/space-path.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch" && rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
folder="$scratch/sp ace"
git clone -q . "$folder/paytools"
chmod -R a-w "$folder/paytools"
mkdir "$folder/build"
as_builder=()
if [[ $(id -u) == 0 ]]; then
    chown nobody "$folder/build"
    as_builder=(as_user nobody HOME="$folder/build")
fi
"${as_builder[@]}" cmake -S "$folder/paytools" -B "$folder/build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
"${as_builder[@]}" cmake --build "$folder/build" -j "$(nproc)"
cd "$folder/build"
"${as_builder[@]}" ctest --output-on-failure --no-tests=error -j "$(nproc)"
