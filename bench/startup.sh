#!/usr/bin/env bash
# Start-up cost of each program beside /bin/true: instructions (callgrind), median wall time
# (hyperfine) and peak resident memory (/usr/bin/time). Run it after a build:
#   bench/startup.sh [BUILD_DIR]           (default: build/default)
#   bench/startup.sh --check [BUILD_DIR]   the start-up gate: no timing; fails when a program
#                                          runs more instructions than /bin/true or takes more
#                                          than 1.3 times its peak memory
# It installs nothing; it names what is missing.
set -euo pipefail

check=false
if [[ ${1:-} == --check ]]; then
    check=true
    shift
fi
build_dir=${1:-build/default}
runs=${RUNS:-1000}
max_instructions_ratio=1.0
max_memory_ratio=1.3

missing=()
command -v valgrind >/dev/null || missing+=(valgrind)
command -v readelf >/dev/null || missing+=(binutils)
$check || command -v hyperfine >/dev/null || missing+=(hyperfine)
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then
    echo "startup.sh: missing: ${missing[*]} (apt-get install ${missing[*]})" >&2
    exit 1
fi
for program in paycalc themecue greeter; do
    if [[ ! -x $build_dir/$program/$program ]]; then
        echo "startup.sh: $build_dir/$program/$program not found; build first" >&2
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '500\n' >"$work/input"

# Every command reads the same input file through the same shell redirection (hyperfine
# subtracts the shell's own start-up), so each is measured the same way.
names=(true paycalc themecue greeter)
paths=(/bin/true "$build_dir/paycalc/paycalc" "$build_dir/themecue/themecue" "$build_dir/greeter/greeter")

instructions() {
    { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$work/input" 2>&1 >/dev/null || true; } |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

median_seconds() {
    hyperfine --style none --warmup 50 --runs "$runs" -i --export-json "$work/h.json" \
        "'$1' < '$work/input'" >/dev/null 2>&1
    grep -o '"median": *[0-9.e-]*' "$work/h.json" | head -1 | sed 's/.*: *//'
}

# Peak memory varies by a few pages from run to run (address-space randomisation): take the
# median of 21 runs.
peak_kib() {
    for _ in $(seq 21); do
        { /usr/bin/time -f %M "$1" <"$work/input" 2>&1 >/dev/null || true; } | tail -1
    done | sort -n | sed -n 11p
}

echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)"
linking=static
if readelf -l "${paths[1]}" | grep -q INTERP; then linking=dynamic; fi
echo "Build:   $build_dir, $linking executables"
echo
if $check; then
    printf '%-9s %13s %7s %10s %7s\n' program instructions ratio "peak RSS" ratio
    over=0
    for i in "${!names[@]}"; do
        ins[$i]=$(instructions "${paths[$i]}")
        rss[$i]=$(peak_kib "${paths[$i]}")
        awk -v n="${names[$i]}" -v i="${ins[$i]}" -v r="${rss[$i]}" -v i0="${ins[0]}" -v r0="${rss[0]}" \
            -v maxi="$max_instructions_ratio" -v maxr="$max_memory_ratio" 'BEGIN {
                verdict = (i / i0 > maxi || r / r0 > maxr) ? "  TOO SLOW OR TOO BIG" : ""
                printf "%-9s %13d %7.2f %6d KiB %7.2f%s\n", n, i, i / i0, r, r / r0, verdict
                exit verdict != ""
            }' || over=1
    done
    if ((over)); then
        echo "startup.sh: a program exceeds ${max_instructions_ratio}x the instructions or ${max_memory_ratio}x the peak memory of /bin/true" >&2
        exit 1
    fi
    exit 0
fi

printf '%-9s %13s %7s %12s %7s %10s %7s\n' program instructions ratio "median wall" ratio "peak RSS" ratio
for i in "${!names[@]}"; do
    ins[$i]=$(instructions "${paths[$i]}")
    wall[$i]=$(median_seconds "${paths[$i]}")
    rss[$i]=$(peak_kib "${paths[$i]}")
    awk -v n="${names[$i]}" -v i="${ins[$i]}" -v w="${wall[$i]}" -v r="${rss[$i]}" \
        -v i0="${ins[0]}" -v w0="${wall[0]}" -v r0="${rss[0]}" 'BEGIN {
            printf "%-9s %13d %7.2f %9.0f us %7.2f %6d KiB %7.2f\n", n, i, i / i0, w * 1e6, w / w0, r, r / r0
        }'
done
