#!/usr/bin/env bash
# .ci/run's verdicts, on its probe stages run side by side: a failing command fails its stage, a
# passing one passes it, given what it substitutes, a stage whose need failed is skipped while
# others run, a stage whose command substitution fails is failed, saying so, the end of a failed
# stage's log is printed again before the summary, and the run then exits non-zero, though its
# last stage passed. Two probes with no needs run side by side, and the output of each is
# printed whole, unmixed with the other's. A table that does not hold together is refused,
# naming its fault, and so is a number of stages at once that is none. In CI's root (where
# .ci/run runs its stages):
#   .ci/stages/ci-self-test.sh
# Two of its probes run `.ci/stages/ci-self-test.sh --meet PROBE OTHER`, which passes once PROBE
# and OTHER have both started; one of them then runs `--outlast PROBE STAGE`, which passes once
# the run has its verdict on STAGE. Each of their waits gives up after about a minute.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh

if [[ ${1:-} == --meet ]]; then
    me=$2 other=$3 folder=${CI_SELF_TEST_DIR:?"ci-self-test gives its probes a folder: run them through it"}
    await() { for ((tries = 0; tries < 600; tries++)); do [[ -e $1 ]] && return; sleep 0.1; done; return 1; }
    echo "$me: waiting for $other"
    # Each marks that it started, then that it saw the other start: one that ended before the
    # other started would see no second mark.
    touch "$folder/$me.started"
    if ! await "$folder/$other.started" || ! touch "$folder/$me.met" || ! await "$folder/$other.met"; then
        echo "$me: $other did not run beside it" >&2
        exit 1
    fi
    echo "$me: $other runs beside it"
    exit 0
fi
if [[ ${1:-} == --outlast ]]; then
    me=$2 stage=$3 verdicts=${CI_RUN_DIR:?"the runner gives its stages a folder of verdicts: run it through .ci/run"}
    # The runner writes each stage's verdict there as it ends (a skipped one's before it says so,
    # a run one's after it): read here while this probe still runs.
    for ((tries = 0; tries < 600; tries++)); do
        if [[ -s $verdicts/$stage ]]; then
            read -r _ verdict _ <"$verdicts/$stage"
            echo "$me: $stage $verdict while it ran"
            exit 0
        fi
        sleep 0.1
    done
    echo "$me: $stage had no verdict while it ran" >&2
    exit 1
fi

log=$(mktemp) copy=$(mktemp -d) CI_SELF_TEST_DIR=$(mktemp -d)
export CI_SELF_TEST_DIR
trap 'rm -rf "$log" "$copy" "$CI_SELF_TEST_DIR"' EXIT
# The run's last stage passes; the two that meet go first, ci-probe-skipped between them.
must_refuse "$log" '^=== stage ci-probe-substituting: \$\(false\) failed' bash .ci/run ci-probe-failing \
    ci-probe-skipped ci-probe-beside ci-probe-substituting ci-probe-passing
expected=$'ci-probe-failing failed\nci-probe-skipped skipped\nci-probe-beside passed\nci-probe-substituting failed\nci-probe-passing passed'
verdicts=$(awk '$1 ~ /^ci-probe-/ && NF >= 2 && $2 ~ /^(passed|failed|skipped)$/ { print $1, $2 }' "$log")
if [[ $verdicts != "$expected" ]] || ! grep -qx 'stages: 2 passed, 2 failed, 1 skipped' "$log"; then
    cat "$log"
    echo "ci-self-test: the probes' verdicts were ${verdicts//$'\n'/, };" \
        "expected failed, skipped, passed, failed, passed, each counted once" >&2
    exit 1
fi
# What each of the two that met printed: between its heading and its verdict, its own lines alone.
# ci-probe-beside's last line shows that ci-probe-skipped was skipped while it still ran.
for pair in "ci-probe-failing ci-probe-beside" "ci-probe-beside ci-probe-failing"; do
    read -r me other <<<"$pair"
    printed=$(awk -v heading="=== stage $me: " 'index($0, heading) == 1 { if (inside) exit; inside = 1; next }
        inside && !/^=== \$ /' "$log")
    own_lines="$me: waiting for $other"$'\n'"$me: $other runs beside it"
    [[ $me != ci-probe-beside ]] || own_lines+=$'\n'"$me: ci-probe-skipped skipped while it ran"
    if [[ $printed != "$own_lines" ]]; then
        cat "$log"
        echo "ci-self-test: $me's output was not printed whole and apart: between its heading and its verdict came" >&2
        echo "$printed" >&2
        exit 1
    fi
done
# A failed stage's end again before the summary: the failing probe's own last line there.
repeated=$(sed -n '/^=== stage ci-probe-failing failed; the end of /,/^=== stages$/p' "$log")
if [[ $repeated != *$'\nci-probe-failing: ci-probe-beside runs beside it\n'*$'\n=== stages' ]]; then
    cat "$log"
    echo "ci-self-test: the end of ci-probe-failing's log was not printed again before the summary" >&2
    exit 1
fi
must_refuse "$log" '^\.ci/run: --jobs takes' bash .ci/run --jobs 0 ci-probe-passing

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
echo "ci-self-test: failed, passed and skipped as their commands, substitutions and needs" \
    "say, two probes side by side, each printed whole, one skipped while another ran, a failed" \
    "one's end again before the summary, the run exited non-zero; each fault of the table" \
    "refused, named, and --jobs 0 too"
