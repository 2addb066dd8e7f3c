#!/usr/bin/env bash
# Checks that the programs carry every hardening option their toolchain accepts:
#   hardening.sh static|dynamic "COMPILER FLAGS" "LINK FLAGS" "BUILD COMPILE OPTIONS" \
#       "BUILD LINK OPTIONS" EXECUTABLE... -- OBJECT...
# The toolchain is asked itself which options it accepts (the build's compiler and flags,
# with the linker the build chose), so an option the build lost fails here even where the
# build never asked for it; an option the build passes must be among the checks that ran. Each
# accepted option is looked for in what it leaves behind: its name in the options each object
# recorded, a property note, a symbol, or a mark on the executable. A tool that fails stops
# the check: its failure must not read as an option missing or present.
set -euo pipefail
shopt -s inherit_errexit

linking=$1
compiler=$2
link_flags=$3
read -r -a build_compile_options <<<"$4"
read -r -a build_link_options <<<"$5"
shift 5
executables=()
while (($# > 0)) && [[ $1 != -- ]]; do
    executables+=("$1")
    shift
done
(($# > 0)) && shift
objects=("$@")

failed=0 ran=() not_applicable=()
fail() {
    echo "$1: $2" >&2
    failed=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int main() { return 0; }\n' >"$work/probe.cpp"
# The linker the build chose (lld for some static builds) links the probes too.
probe_link_flags=()
for option in "${build_link_options[@]}"; do
    [[ $option == -fuse-ld=* || $option == -B* ]] && probe_link_flags+=("$option")
done
# A compiler or linker that only warns about an option does not honour it. The word
# splitting of the flags is wanted.
compiles_with() {
    # shellcheck disable=SC2086
    $compiler -Werror "$@" -c "$work/probe.cpp" -o "$work/probe.o" >/dev/null 2>&1
}
links_with() {
    # shellcheck disable=SC2086
    $compiler $link_flags "${probe_link_flags[@]}" -Werror -Wl,--fatal-warnings "$@" \
        "$work/probe.cpp" -o "$work/probe" >/dev/null 2>&1
}
# The probes themselves must work, or every option would look unaccepted.
compiles_with || { echo "hardening: the compiler cannot compile an empty program: $compiler" >&2; exit 1; }
links_with || { echo "hardening: the compiler cannot link an empty program: $compiler $link_flags" >&2; exit 1; }

# --- The executables: what the linker options leave in the dynamic section and segments.
check_linked() { # NAME PATTERN WHERE DESCRIPTION
    ran+=("$1")
    local file shown
    for file in "${executables[@]}"; do
        case $3 in
        header) shown=$(readelf -hW "$file") ;;
        dynamic) shown=$(readelf -dW "$file") ;;
        segments) shown=$(readelf -lW "$file") ;;
        esac
        grep -Eq "$2" <<<"$shown" || fail "$file" "$4"
    done
}
check_linked pie 'Type: *DYN' header "not position-independent (ELF type is not DYN)"
check_linked pie-flag 'FLAGS_1.*PIE' dynamic "no PIE flag"
if links_with -Wl,-z,relro; then
    check_linked relro 'GNU_RELRO' segments "no RELRO segment (-z,relro)"
else not_applicable+=(relro); fi
if links_with -Wl,-z,now; then
    check_linked bind-now '\((FLAGS|FLAGS_1)\).*(BIND_NOW| NOW)' dynamic "no immediate binding (-z,now)"
else not_applicable+=(bind-now); fi
if links_with -Wl,-z,noexecstack; then
    check_linked noexecstack 'GNU_STACK.* RW  ' segments "stack is executable or missing GNU_STACK (-z,noexecstack)"
else not_applicable+=(noexecstack); fi
if [[ $linking == static ]]; then
    if links_with -static-pie -Wl,-z,pack-relative-relocs; then
        check_linked packed-relocations '\(RELR\)' dynamic "relative relocations not packed (-z,pack-relative-relocs)"
    else not_applicable+=(packed-relocations); fi
    ran+=(static)
    for file in "${executables[@]}"; do
        segments=$(readelf -lW "$file")
        dynamic=$(readelf -dW "$file")
        ! grep -q 'INTERP' <<<"$segments" || fail "$file" "static, yet it asks for an interpreter"
        ! grep -q '(NEEDED)' <<<"$dynamic" || fail "$file" "static, yet it needs shared libraries"
    done
else
    not_applicable+=(packed-relocations)
    # Loading libstdc++ (and libm with it) costs many times the programs' start-up; what they
    # use of the C++ library is in its headers. (On 32-bit Arm they need libgcc_s for
    # unwinding tables.) The sanitizers' runtimes are wanted where they are linked.
    if [[ $link_flags != *-fsanitize* ]]; then
        ran+=(no-c++-runtime)
        for file in "${executables[@]}"; do
            dynamic=$(readelf -dW "$file")
            needs=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | { grep -E '^lib(stdc\+\+|m)\.so' || true; })
            [[ -z $needs ]] || fail "$file" "needs $(echo "$needs" | tr '\n' ' ')as well"
        done
    else not_applicable+=(no-c++-runtime); fi
fi

# --- The objects: the options each recorded, and what they leave in its code.
check_compiled() { # OPTION NOTE
    if ! compiles_with "$1"; then
        not_applicable+=("$1")
        return
    fi
    ran+=("$1")
    local object recorded notes
    for object in "${objects[@]}"; do
        recorded=$(readelf -p .GCC.command.line "$object")
        grep -q -e " $1\( \|$\)" <<<"$recorded" || fail "$object" "not compiled with $1"
        if [[ -n $2 ]]; then
            notes=$(readelf -nW "$object")
            grep -q "$2" <<<"$notes" || fail "$object" "no property note '$2' ($1)"
        fi
    done
}
check_compiled -fstack-protector-strong ''
check_compiled -fstack-clash-protection ''
check_compiled -fcf-protection=full 'x86 feature: IBT, SHSTK'
check_compiled -mbranch-protection=standard 'AArch64 feature: BTI, PAC'
check_compiled -fstrict-flex-arrays=3 ''

symbols=''
for object in "${objects[@]}"; do symbols+=$(readelf -sW "$object")$'\n'; done
undefined=$(awk '$7 == "UND" { print $8 }' <<<"$symbols")
if compiles_with -fstack-protector-strong; then
    ran+=(stack-canary-checked)
    grep -Eqx '__stack_chk_fail(_local)?' <<<"$undefined" ||
        fail "objects" "no function checks its stack canary (__stack_chk_fail, -fstack-protector-strong)"
fi
# Fortification is expected wherever the builder's flags turn the optimiser on and do not turn
# fortification off, whatever the build decided.
# shellcheck disable=SC2086
builder_macros=$($compiler -E -dM -x c++ - </dev/null 2>/dev/null)
builder_level=$(sed -n 's/^#define _FORTIFY_SOURCE //p' <<<"$builder_macros")
if grep -q '^#define __OPTIMIZE__ ' <<<"$builder_macros" && [[ ${builder_level:-1} != 0 ]]; then
    ran+=(fortified-calls)
    grep -Ev '^__stack_chk_fail(_local)?$' <<<"$undefined" | grep -qx '__.*_chk' ||
        fail "objects" "no fortified libc call (__*_chk): not built with _FORTIFY_SOURCE"
else
    not_applicable+=(fortified-calls)
fi

# --- What the build passes must have been checked, never be "not applicable".
check_name() { # a build option -> the check that guards it, if any
    case $1 in
    -fuse-ld=* | -B*) ;;
    LINKER:-z,relro) echo relro ;;
    LINKER:-z,now) echo bind-now ;;
    LINKER:-z,noexecstack) echo noexecstack ;;
    LINKER:-z,pack-relative-relocs) echo packed-relocations ;;
    -f* | -m*) echo "$1" ;;
    esac
}
for option in "${build_compile_options[@]}" "${build_link_options[@]}"; do
    name=$(check_name "$option")
    [[ -z $name ]] && continue
    [[ " ${ran[*]} " == *" $name "* ]] ||
        fail "build" "passes $option, yet its check '$name' did not run"
done

echo "hardening ($linking): ${executables[*]}; ${#objects[@]} objects"
echo "checks run: ${ran[*]}"
echo "checks that do not apply here: ${not_applicable[*]:-none}"
exit "$failed"
