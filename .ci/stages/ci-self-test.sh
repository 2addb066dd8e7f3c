#!/usr/bin/env bash
# .ci/run's verdicts, on its probe stages: a failing command fails its stage, a passing one
# passes it, given what it substitutes, a stage whose need failed is skipped, a stage whose
# command substitution fails is failed, saying so, and the run then exits non-zero. A table
# that does not hold together is refused, naming its fault. In CI's root (where .ci/run runs
# its stages):
#   .ci/stages/ci-self-test.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
log=$(mktemp) copy=$(mktemp -d)
trap 'rm -rf "$log" "$copy"' EXIT
must_refuse "$log" '^=== stage ci-probe-substituting: \$\(false\) failed' \
    bash .ci/run ci-probe-failing ci-probe-passing ci-probe-skipped ci-probe-substituting
expected=$'ci-probe-failing failed\nci-probe-passing passed\nci-probe-skipped skipped\nci-probe-substituting failed'
verdicts=$(awk '$1 ~ /^ci-probe-/ && NF >= 2 && $2 ~ /^(passed|failed|skipped)$/ { print $1, $2 }' "$log")
if [[ $verdicts != "$expected" ]] || ! grep -qx 'stages: 1 passed, 2 failed, 1 skipped' "$log"; then
    cat "$log"
    echo "ci-self-test: the probes' verdicts were ${verdicts//$'\n'/, };" \
        "expected failed, passed, skipped, failed, each counted once" >&2
    exit 1
fi

# Each fault, made in a copy of the runner and of the files it reads: FILE, the sed script
# that makes the fault, and what the refusal must say.
faults="\
.ci/run|s/^probe ci-probe-skipped ci-probe-failing /probe ci-probe-skipped ci-probe-failnig /|needs ci-probe-failnig, which is no stage
packaging/architectures|/^$(native_arch) /!s/release/none/|releases no architecture but $(native_arch)"
while IFS='|' read -r file fault says; do
    rm -rf "$copy" && mkdir -p "$copy/.ci" "$copy/packaging"
    cp .ci/run "$copy/.ci/"
    cp packaging/lib.sh packaging/architectures "$copy/packaging/"
    sed -i "$fault" "$copy/$file"
    must_refuse "$log" "$says" bash "$copy/.ci/run" --list
done <<<"$faults"
echo "ci-self-test: failed, passed and skipped as their commands, substitutions and needs say," \
    "the run exited non-zero; each fault of the table refused, named"
