#!/usr/bin/env bash
# Shows that hardening.sh can fail: it must pass a probe program built as the programs are, and
# fail, naming the option, for the probe built without each of the build's compiler hardening
# options and -z linker options in turn, and without fortification where the build fortifies.
#   hardening-self-test.sh static|dynamic "COMPILER FLAGS" "LINK FLAGS" \
#       "BUILD COMPILE OPTIONS" "BUILD LINK OPTIONS" "FORTIFY DEFINITION"
set -u

here=$(dirname "$0")
# shellcheck source=packaging/lib.sh
source "$here/../packaging/lib.sh"
linking=$1 compiler=$2 link_flags=$3 build_compile_options=$4 build_link_options=$5 fortify=$6
read -r -a compile_options <<<"$4"
read -r -a link_options <<<"$5"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A buffer on the stack and a libc call that fortification checks.
cat >"$work/probe.cpp" <<'PROBE'
#include <cstdio>
int main(int argc, char** argv)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s %d", argv[0], argc);
    return std::puts(text) < 0;
}
PROBE

# The link options as the compiler driver takes them.
driver_options() {
    local option
    for option in "$@"; do
        if [[ $option == LINKER:* ]]; then
            echo "-Wl,${option#LINKER:}"
        else
            echo "$option"
        fi
    done
}
mapfile -t driver_link_options < <(driver_options "${link_options[@]}")
pie=-pie
[[ $linking == static ]] && pie=-static-pie

# The option that undoes another, so that a toolchain default cannot put it back.
opposite() {
    case $1 in
    -fstack-protector-strong) echo -fno-stack-protector ;;
    -fstack-clash-protection) echo -fno-stack-clash-protection ;;
    -fcf-protection=*) echo -fcf-protection=none ;;
    -mbranch-protection=*) echo -mbranch-protection=none ;;
    -fstrict-flex-arrays=*) echo -fstrict-flex-arrays=0 ;;
    -Wl,-z,relro) echo -Wl,-z,norelro ;;
    -Wl,-z,now) echo -Wl,-z,lazy ;;
    -Wl,-z,noexecstack) echo -Wl,-z,execstack ;;
    -Wl,-z,pack-relative-relocs) echo -Wl,-z,nopack-relative-relocs ;;
    -D_FORTIFY_SOURCE=*) echo -U_FORTIFY_SOURCE ;;
    esac
}

# build NAME [OPTION]: the probe compiled and linked with the build's options, less OPTION
# and with its opposite, then the compile options in the array `extra`.
extra=()
build() {
    local name=$1 option skip compile=() link=() undo
    shift
    undo=$(opposite "${1:-}")
    if [[ -n $undo && $undo == -Wl,* ]]; then
        link+=("$undo")
    elif [[ -n $undo ]]; then
        compile+=("$undo")
    fi
    for option in "${compile_options[@]}" ${fortify:+"-D$fortify"}; do
        for skip in "$@"; do [[ $option == "$skip" ]] && continue 2; done
        compile+=("$option")
    done
    for option in "${driver_link_options[@]}"; do
        for skip in "$@"; do [[ $option == "$skip" ]] && continue 2; done
        link+=("$option")
    done
    mkdir -p "$work/$name"
    # shellcheck disable=SC2086 # the flags are words
    $compiler -fPIE -frecord-gcc-switches "${compile[@]}" "${extra[@]}" -c "$work/probe.cpp" -o "$work/$name/probe.o" &&
        $compiler $link_flags $pie "${link[@]}" "$work/$name/probe.o" -o "$work/$name/probe"
}
# check NAME [BUILD COMPILE OPTIONS]: hardening.sh on the probe NAME; its report is in
# NAME.log, what it finds wrong on its standard error.
check() {
    bash "$here/hardening.sh" "$linking" "$compiler" "$link_flags" "${2-$build_compile_options}" \
        "$build_link_options" "$work/$1/probe" -- "$work/$1/probe.o" >"$work/$1.log"
}
# refused NAME WHAT MARK: hardening.sh must refuse the probe NAME, saying MARK in what it finds
# wrong (NAME.err; its report names the checks that ran, so it is left out).
refused() {
    local pattern said
    # MARK as an extended regular expression that matches it alone.
    # shellcheck disable=SC2001 # every special character escaped: more than one replacement
    pattern=$(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$3")
    if said=$(must_refuse "$work/$1.err" "$pattern" check "$1" "${@:4}"); then
        echo "$2: ${said#refused: }"
        named+=("$3")
    else
        cat "$work/$1.log"
        echo "hardening-self-test: $2: hardening.sh did not refuse it naming $3" >&2
        failed=1
    fi
}
failed=0 named=()
build complete || { echo "hardening-self-test: cannot build the probe" >&2; exit 1; }
if ! check complete 2>"$work/complete.err"; then
    cat "$work/complete.log" "$work/complete.err"
    echo "hardening-self-test: hardening.sh refuses a probe built with every option" >&2
    failed=1
fi

expected=()
without=("${compile_options[@]}")
for option in "${driver_link_options[@]}"; do
    [[ $option == -Wl,-z,* ]] && without+=("$option")
done
[[ -n $fortify ]] && without+=("-D$fortify")
for option in "${without[@]}"; do
    name=${option//[^A-Za-z0-9]/_}
    build "$name" "$option" || { echo "hardening-self-test: cannot build the probe without $option" >&2; exit 1; }
    # What hardening.sh names the missing option by.
    case $option in
    -D_FORTIFY_SOURCE=*) mark='_FORTIFY_SOURCE' ;;
    -Wl,*) mark=${option#-Wl,} ;;
    *) mark=$option ;;
    esac
    refused "$name" "without $option" "$mark"
    expected+=("$mark")
done

# An option kept on the command line whose effect a later option undid: the mark it leaves in
# the code must be missing.
for option in "${compile_options[@]}"; do
    case $option in
    -fcf-protection=* | -mbranch-protection=*) ;;
    *) continue ;;
    esac
    extra=("$(opposite "$option")")
    build "undone_${option//[^A-Za-z0-9]/_}" || exit 1
    refused "undone_${option//[^A-Za-z0-9]/_}" "with $option undone by ${extra[0]}" "no property note"
    expected+=("no property note")
    extra=()
done

# An option the build claims to pass, where the toolchain takes no such option, so that its
# check cannot run: the option of another architecture's control-flow protection.
for option in -fcf-protection=full -mbranch-protection=standard; do
    [[ " ${compile_options[*]} " == *" $option "* ]] && continue
    refused complete "claiming $option, which this toolchain does not take" \
        "passes $option, yet its check" "$build_compile_options $option"
    expected+=("passes $option, yet its check")
    break
done

# refused itself must be able to fail: asked for a name that a refusal does not give, it must
# say so.
decoy=${without[0]//[^A-Za-z0-9]/_}
if (failed=0 && refused "$decoy" "decoy" "a name no refusal gives" >/dev/null 2>&1 && exit "$failed"); then
    echo "hardening-self-test: a refusal that did not name what was asked for was taken" >&2
    failed=1
fi

# Every fault above was made and named: a loop that stopped making one fails here.
for mark in "${expected[@]}"; do
    [[ " ${named[*]} " == *" $mark "* ]] || {
        echo "hardening-self-test: no probe was refused naming $mark" >&2
        failed=1
    }
done
((failed == 0)) && echo "hardening-self-test: ${#named[@]} faults, each refused and named"
exit "$failed"
