#!/bin/sh
# Checks that the programs carry every hardening option their toolchain accepts:
#   hardening.sh static|dynamic fortified|unfortified "COMPILER FLAGS" "LINK FLAGS" \
#       EXECUTABLE... -- OBJECT...
# The toolchain is asked itself which options it accepts (the same compiler with the same
# flags as the build), so an option the build lost fails here even where the build never
# asked for it. Each accepted option is then looked for in what it leaves behind: its name in
# the options each object recorded, a property note, a symbol, or a mark on the executable.
# Prints the checks that ran and those that do not apply to this toolchain or build.
set -u

linking=$1
fortify=$2
compiler=$3
link_flags=$4
shift 4
failed=0
ran=
not_applicable=

fail() {
    echo "$1: $2" >&2
    failed=1
}
ran() {
    ran="$ran $1"
}
not_applicable() {
    not_applicable="$not_applicable $1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int main() { return 0; }\n' >"$work/probe.cpp"
# A compiler or linker that only warns about an option does not honour it. The word
# splitting of the flags is wanted.
compiles_with() {
    # shellcheck disable=SC2086
    $compiler -Werror "$@" -c "$work/probe.cpp" -o "$work/probe.o" >/dev/null 2>&1
}
links_with() {
    # shellcheck disable=SC2086
    $compiler $link_flags -Werror -Wl,--fatal-warnings "$@" "$work/probe.cpp" \
        -o "$work/probe" >/dev/null 2>&1
}

executables=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    executables="$executables $1"
    shift
done
[ $# -gt 0 ] && shift

# --- The executables: what the linker options leave in the dynamic section and segments.
check_linked() { # NAME PATTERN WHERE DESCRIPTION
    ran "$1"
    for file in $executables; do
        case $3 in
        header) readelf -hW "$file" ;;
        dynamic) readelf -dW "$file" ;;
        segments) readelf -lW "$file" ;;
        esac | grep -Eq "$2" || fail "$file" "$4"
    done
}
check_linked pie 'Type: *DYN' header "not position-independent (ELF type is not DYN)"
check_linked pie-flag 'FLAGS_1.*PIE' dynamic "no PIE flag"
if links_with -Wl,-z,relro; then
    check_linked relro 'GNU_RELRO' segments "no RELRO segment"
else not_applicable relro; fi
if links_with -Wl,-z,now; then
    check_linked bind-now '\((FLAGS|FLAGS_1)\).*(BIND_NOW| NOW)' dynamic "no immediate binding"
else not_applicable bind-now; fi
if links_with -Wl,-z,noexecstack; then
    check_linked noexecstack 'GNU_STACK.* RW  ' segments "stack is executable or missing GNU_STACK"
else not_applicable noexecstack; fi
if [ "$linking" = static ]; then
    if links_with -static-pie -Wl,-z,pack-relative-relocs; then
        check_linked packed-relocations '\(RELR\)' dynamic "relative relocations not packed (no DT_RELR)"
    else not_applicable packed-relocations; fi
    ran static
    for file in $executables; do
        readelf -lW "$file" | grep -q 'INTERP' && fail "$file" "static, yet it asks for an interpreter"
        readelf -dW "$file" | grep -q '(NEEDED)' && fail "$file" "static, yet it needs shared libraries"
    done
else
    not_applicable packed-relocations
    # Loading libstdc++ (and libm with it) costs many times the programs' start-up; what they
    # use of the C++ library is in its headers. (On 32-bit Arm they need libgcc_s for
    # unwinding tables.) The sanitizers' runtimes are wanted where they are linked.
    case $link_flags in *-fsanitize*) runtimes=yes ;; *) runtimes=no ;; esac
    if [ "$runtimes" = no ]; then
        ran no-c++-runtime
        for file in $executables; do
            needs=$(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
                grep -E '^lib(stdc\+\+|m)\.so')
            [ -z "$needs" ] || fail "$file" "needs $(echo "$needs" | tr '\n' ' ')as well"
        done
    else not_applicable no-c++-runtime; fi
fi

# --- The objects: the options each recorded, and what they leave in its code.
check_compiled() { # OPTION NOTE
    if ! compiles_with "$1"; then
        not_applicable "$1"
        return
    fi
    ran "$1"
    for object in $objects; do
        readelf -p .GCC.command.line "$object" 2>/dev/null | grep -q -e " $1\( \|$\)" ||
            fail "$object" "not compiled with $1"
        if [ -n "$2" ]; then
            readelf -nW "$object" | grep -q "$2" || fail "$object" "no property note '$2'"
        fi
    done
}
objects="$*"
check_compiled -fstack-protector-strong ''
check_compiled -fstack-clash-protection ''
check_compiled -fcf-protection=full 'x86 feature: IBT, SHSTK'
check_compiled -mbranch-protection=standard 'AArch64 feature: BTI, PAC'
check_compiled -fstrict-flex-arrays=3 ''

undefined=$(for object in $objects; do readelf -sW "$object"; done | awk '$7 == "UND" { print $8 }')
if compiles_with -fstack-protector-strong; then
    ran stack-canary-checked
    echo "$undefined" | grep -Eqx '__stack_chk_fail(_local)?' ||
        fail "objects" "no function checks its stack canary (__stack_chk_fail)"
fi
if [ "$fortify" = fortified ]; then
    ran fortified-calls
    echo "$undefined" | grep -Ev '^__stack_chk_fail(_local)?$' | grep -qx '__.*_chk' ||
        fail "objects" "no fortified libc call (__*_chk)"
else
    not_applicable fortified-calls
fi

echo "hardening ($linking, $fortify):$executables; $# objects"
echo "checks run:$ran"
echo "checks that do not apply here:${not_applicable:- none}"
exit "$failed"
