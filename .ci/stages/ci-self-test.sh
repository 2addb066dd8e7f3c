#!/usr/bin/env bash
# What .ci/run and .ci/stages.mk add to make, on the table's probe stages: a failing command
# fails its stage and a passing one passes it, a stage whose need failed is skipped, naming it,
# one whose need the run leaves out runs without it, one whose step before its command fails is
# failed, saying so, and so is one whose recipe dies before its verdict; the end of a failed
# stage's log is printed again before the summary, which counts each verdict once, and the run
# then exits non-zero, though its last stage passed. A table that does not hold together is
# refused, naming its fault, and so is a number of stages at once that is none. In CI's root
# (where .ci/run runs its stages):
#   .ci/stages/ci-self-test.sh
# Running stages side by side and printing each whole are make's own (-j, --output-sync).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh

log=$(mktemp) copy=$(mktemp -d)
trap 'rm -rf "$log" "$copy"' EXIT

must_refuse "$log" '^=== false failed \(exit status 1\)$' bash .ci/run ci-probe-passing ci-probe-broken \
    ci-probe-taking ci-probe-skipped ci-probe-failing
summary=$(sed -n '/^=== stages$/,$p' "$log")
expected='=== stages
ci-probe-failing +failed +[0-9]+s
ci-probe-skipped +skipped +-  \(needs ci-probe-failing\)
ci-probe-taking +failed +[0-9]+s
ci-probe-broken +failed +-  \(no verdict: see make above\)
ci-probe-passing +passed +[0-9]+s
stages: 1 passed, 3 failed, 1 skipped'
[[ $summary =~ ^$expected$ ]] || die --log "$log" "the summary was not failed, skipped, failed, failed, passed in the table's order, each counted once"
# A failed stage's end again before the summary: the failing probe's own last line there.
repeated=$(sed -n '/^=== stage ci-probe-failing failed; the end of /,/^=== stages$/p' "$log")
[[ $repeated == *$'\nci-probe-failing: its last line\n'* ]] ||
    die --log "$log" "the end of ci-probe-failing's log was not printed again before the summary"
# Named alone, a stage takes its need from build/: ci-probe-failing does not run.
bash .ci/run ci-probe-skipped >"$log" 2>&1 || die --log "$log" "ci-probe-skipped, named alone, did not pass"
summary=$(sed -n '/^=== stages$/,$p' "$log")
expected='=== stages
ci-probe-skipped +passed +[0-9]+s
stages: 1 passed, 0 failed, 0 skipped'
[[ $summary =~ ^$expected$ ]] || die --log "$log" "ci-probe-skipped, named alone, ran with its need"
must_refuse "$log" '^\.ci/run: --jobs takes' bash .ci/run --jobs 0 ci-probe-passing

# Each fault, made in a copy of the runner and of the files it reads: FILE, the sed script
# that makes the fault, and what the refusal must say.
faults="\
.ci/stages.mk|s/^\$(call probe,ci-probe-skipped,ci-probe-failing)/\$(call probe,ci-probe-skipped,ci-probe-failnig)/|needs ci-probe-failnig, which is no stage before it
.ci/stages.mk|s/^\$(call probe,ci-probe-skipped,ci-probe-failing)/\$(call probe,ci-probe-skipped,ci-probe-passing)/|needs ci-probe-passing, which is no stage before it
packaging/architectures|/^$(native_arch) /!s/release/none/|releases no architecture but $(native_arch)"
while IFS='|' read -r file fault says; do
    rm -rf "$copy" && mkdir -p "$copy/.ci" "$copy/packaging"
    cp .ci/run .ci/stages.mk "$copy/.ci/"
    cp -R packaging/lib.sh packaging/project.py packaging/paytools_release packaging/architectures "$copy/packaging/"
    sed -i "$fault" "$copy/$file"
    must_refuse "$log" "$says" bash "$copy/.ci/run" --list
done <<<"$faults"
echo "ci-self-test: failed, passed and skipped as their commands, steps and needs say, a left-out" \
    "need not run, a failed one's end again before the summary, the run exited non-zero; each" \
    "fault of the table refused, named, and --jobs 0 too"
