#!/usr/bin/env bash
# Start-up cost of each program beside the floor, an empty main compiled and linked with
# exactly the programs' options (the target startup_floor), and beside /bin/true:
# instructions (callgrind), median wall time (hyperfine), peak resident memory (/usr/bin/time)
# and file size, each of a copy stripped as `cmake --install --strip` strips what is shipped.
# Run it after a build:
#   bench/startup.sh [BUILD_DIR]           (default: build/static)
#   bench/startup.sh --check [BUILD_DIR]   the start-up gate: no timing; fails when a program
#                                          crashes, cannot be measured, exceeds a limit
#                                          below, or, built dynamically, needs more than
#                                          libc.so.6
# It installs nothing; it names what is missing.
set -euo pipefail
shopt -s inherit_errexit

check=false
if [[ ${1:-} == --check ]]; then
    check=true
    shift
fi
build_dir=${1:-build/static}
# The gates: each program's file size; built statically, its instructions and peak memory
# beside the floor's; built dynamically, its instructions beside /bin/true's.
max_kib=760
max_floor_instructions=1.25
max_floor_memory=1.25
max_true_instructions_dynamic=1.15

# shellcheck source=packaging/lib.sh
source "$(dirname "$0")/../packaging/lib.sh"
need valgrind valgrind
need binutils readelf strip
need time /usr/bin/time
$check || need hyperfine hyperfine
report_missing
# The valgrind that need found on the caller's PATH: after env -i, env would search only its
# default path.
valgrind=$(command -v valgrind)
for program in paycalc themecue greeter; do
    if [[ ! -x $build_dir/$program/$program ]]; then
        echo "startup.sh: $build_dir/$program/$program not found; build first" >&2
        exit 1
    fi
done
cmake --build "$build_dir" --target startup_floor >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '500\n' >"$work/input"

# Every command reads the same input file through the same shell redirection (hyperfine
# subtracts the shell's own start-up), so each is measured the same way.
names=(true floor paycalc themecue greeter)
built=(/bin/true "$build_dir/bench/startup_floor" "$build_dir/paycalc/paycalc"
    "$build_dir/themecue/themecue" "$build_dir/greeter/greeter")
paths=()
for i in "${!names[@]}"; do
    paths[i]=$work/${names[i]}
    strip -o "${paths[i]}" "${built[i]}"
done

# A program killed by a signal has crashed: nothing it did is a measurement. (An exit status
# cannot tell: paycalc's own is 200.)
crashed() { # PROGRAM REPORT: REPORT is what valgrind or time wrote of the run
    grep -q -E 'terminat(ing|ed) .*signal' <<<"$2" || return 1
    echo "startup.sh: $1 crashed with input 500:" >&2
    echo "$2" >&2
}
# Every program starts with an empty environment: start-up reads the environment, so a caller's
# larger one would add to every count, and to the floor's most of all in proportion.
own_status() { # PROGRAM: its exit status run alone, which valgrind and time pass on
    local status=0
    env -i "$1" <"$work/input" >/dev/null 2>&1 || status=$?
    echo "$status"
}
# A tool measured a run when it exited as the program does alone and wrote a number: a tool
# that failed writes none, and awk would read the empty count or peak as 0, far under a limit.
measured() { # PROGRAM TOOL STATUS OWN_STATUS VALUE REPORT
    [[ $3 == "$4" && $5 =~ ^[0-9]+$ ]] && return 0
    echo "startup.sh: $2 did not measure ${1##*/}: exit status $3 (the program's own: $4)," \
        "read as a number: '$5'. It said:" >&2
    echo "$6" >&2
    return 1
}
instructions() {
    local report status=0 count
    report=$(env -i "$valgrind" --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$work/input" 2>&1 >/dev/null) ||
        status=$?
    ! crashed "$1" "$report" || return 1
    count=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' <<<"$report")
    measured "$1" valgrind "$status" "$(own_status "$1")" "$count" "$report" || return 1
    echo "$count"
}

median_seconds() {
    local report median
    if ! report=$(hyperfine --style none --warmup 50 --runs 1000 -i --export-json "$work/h.json" \
        "'$1' < '$work/input'" 2>&1); then
        echo "startup.sh: hyperfine failed to time ${1##*/}:" >&2
        echo "$report" >&2
        return 1
    fi
    median=$(sed -n 's/.*"median": *\([0-9.e-]*\).*/\1/p' "$work/h.json" | head -n 1)
    [[ $median =~ ^[0-9.]+(e-?[0-9]+)?$ ]] ||
        { echo "startup.sh: hyperfine wrote no median time of ${1##*/}: '$median'" >&2; return 1; }
    echo "$median"
}

# Peak memory counts the pages of the executable that a run maps, and the kernel maps more of
# them at each fault the larger the page-cache blocks that hold the file, which depend on how
# the file was written (by the linker, strip or cp): write each file out, drop it from the
# page cache and read it back whole, so that every command starts from the same warm cache. It
# still varies from run to run (address-space randomisation): take the median of 101.
peak_kib() {
    sync "$1"
    dd if="$1" iflag=nocache count=0 status=none
    cat "$1" >/dev/null
    local report status own peak peaks=()
    own=$(own_status "$1")
    for _ in $(seq 101); do
        status=0
        report=$(env -i /usr/bin/time -f %M "$1" <"$work/input" 2>&1 >/dev/null) || status=$?
        ! crashed "$1" "$report" || return 1
        peak=$(tail -n 1 <<<"$report")
        measured "$1" /usr/bin/time "$status" "$own" "$peak" "$report" || return 1
        peaks+=("$peak")
    done
    printf '%s\n' "${peaks[@]}" | sort -n | sed -n 51p
}

echo "Machine: $(nproc) cores, $(sed -n '/^model name/{s/^model name[[:space:]]*: //p;q}' /proc/cpuinfo), $(uname -sr)"
linking=static
if grep -q INTERP <<<"$(readelf -l "${paths[2]}")"; then linking=dynamic; fi
echo "Build:   $build_dir, $linking executables"
echo

over=0
ins=() rss=() kib=() wall=()
if $check; then
    printf '%-9s %12s %6s %6s %9s %6s %6s %8s\n' program instructions floor true "peak RSS" floor true size
else
    printf '%-9s %12s %6s %6s %11s %6s %6s %9s %6s %6s %8s\n' program instructions floor true \
        "median wall" floor true "peak RSS" floor true size
fi
for i in "${!names[@]}"; do
    ins[i]=$(instructions "${paths[i]}")
    rss[i]=$(peak_kib "${paths[i]}")
    kib[i]=$(($(stat -L -c %s "${paths[i]}") / 1024))
    wall[i]=0
    $check || wall[i]=$(median_seconds "${paths[i]}")
done
for i in "${!names[@]}"; do
    verdict=
    if ((i >= 2)); then
        verdict=$(awk -v i="${ins[i]}" -v r="${rss[i]}" -v k="${kib[i]}" -v i0="${ins[0]}" \
            -v i1="${ins[1]}" -v r1="${rss[1]}" -v linking="$linking" \
            -v mi="$max_floor_instructions" -v mr="$max_floor_memory" -v mk="$max_kib" \
            -v mt="$max_true_instructions_dynamic" 'BEGIN {
                if (linking == "static" && i / i1 > mi) print " instructions>" mi "x floor"
                if (linking == "static" && r / r1 > mr) print " memory>" mr "x floor"
                if (k > mk) print " size>" mk "KiB"
                if (linking == "dynamic" && i / i0 > mt) print " instructions>" mt "x true"
            }' | tr -d '\n')
        if [[ $linking == dynamic ]]; then
            needed=$(readelf -dW "${paths[i]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
            [[ $needed == "libc.so.6 " ]] || verdict+=" needs: $needed"
        fi
    fi
    [[ -z $verdict ]] || over=1
    if $check; then
        awk -v n="${names[i]}" -v i="${ins[i]}" -v r="${rss[i]}" -v k="${kib[i]}" -v v="$verdict" \
            -v i0="${ins[0]}" -v r0="${rss[0]}" -v i1="${ins[1]}" -v r1="${rss[1]}" 'BEGIN {
                printf "%-9s %12d %6.2f %6.2f %5d KiB %6.2f %6.2f %4d KiB%s\n",
                    n, i, i / i1, i / i0, r, r / r1, r / r0, k, (v == "" ? "" : "  TOO COSTLY:" v)
            }'
    else
        awk -v n="${names[i]}" -v i="${ins[i]}" -v w="${wall[i]}" -v r="${rss[i]}" -v k="${kib[i]}" \
            -v i0="${ins[0]}" -v w0="${wall[0]}" -v r0="${rss[0]}" \
            -v i1="${ins[1]}" -v w1="${wall[1]}" -v r1="${rss[1]}" -v v="$verdict" 'BEGIN {
                printf "%-9s %12d %6.2f %6.2f %8.0f us %6.2f %6.2f %5d KiB %6.2f %6.2f %4d KiB%s\n",
                    n, i, i / i1, i / i0, w * 1e6, w / w1, w / w0, r, r / r1, r / r0, k,
                    (v == "" ? "" : "  over a limit:" v)
            }'
    fi
done
if $check && ((over)); then
    echo "startup.sh: a program exceeds a start-up limit (see above)" >&2
    exit 1
fi
exit 0
