#!/usr/bin/env bash
# Every file of its kind that git tracks, through clang-format, shellcheck and clang-tidy (of
# the fuzz preset's clang); clang-tidy reads the compile commands of build/default and
# build/fuzz, which the test and fuzz workflows leave. Fails on any finding:
#   .ci/stages/lint.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
clang=$(packaging/project.py fuzz-clang)
findings=0
echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 "clang-format-$clang" --dry-run -Werror || findings=1
echo "== shellcheck"
# Every shell script: by its ending, or by its first line.
scripts=()
while IFS= read -r -d '' file; do
    first=''
    [[ $file == *.sh ]] || read -r first <"$file" || true
    [[ $file != *.sh && $first != '#!'*sh ]] || scripts+=("$file")
done < <(git ls-files -z)
shellcheck -x "${scripts[@]}" || findings=1
echo "== clang-tidy"
git ls-files -z '*.cpp' ':!tests/fuzz' | xargs -0 "clang-tidy-$clang" -p build/default --quiet || findings=1
git ls-files -z 'tests/fuzz/*.cpp' | xargs -0 "clang-tidy-$clang" -p build/fuzz --quiet || findings=1
exit "$findings"
