#!/usr/bin/env bash
# .ci/run's verdicts, on its probe stages: a failing command fails its stage, a passing one
# passes it, a stage whose need failed is skipped, and the run then exits non-zero. In CI's
# root (where .ci/run runs its stages):
#   .ci/stages/ci-self-test.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
bash .ci/run ci-probe-failing ci-probe-passing ci-probe-skipped >"$log" 2>&1 || status=$?
expected=$'ci-probe-failing failed\nci-probe-passing passed\nci-probe-skipped skipped'
verdicts=$(awk '$1 ~ /^ci-probe-/ && NF >= 2 && $2 ~ /^(passed|failed|skipped)$/ { print $1, $2 }' "$log")
if [[ $verdicts != "$expected" || $status == 0 ]] || ! grep -qx 'stages: 1 passed, 1 failed, 1 skipped' "$log"; then
    cat "$log"
    echo "ci-self-test: the probes' verdicts were" "${verdicts//$'\n'/, }" "and the run's exit status $status;" \
        "expected failed, passed, skipped, each counted once, and non-zero" >&2
    exit 1
fi
echo "ci-self-test: failed, passed and skipped as their commands and needs say; the run exited $status"
