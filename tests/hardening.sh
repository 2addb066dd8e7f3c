#!/bin/sh
# Checks that the programs carry the hardening they are built with:
#   hardening.sh static|dynamic fortified|unfortified EXECUTABLE... -- OBJECT...
# Every executable must be a PIE with full RELRO, immediate binding and a non-executable stack;
# a static one must also pack its relative relocations and need no interpreter and no library.
# Every object of the programs' own code must have been compiled with the stack protector,
# stack-clash protection and the architecture's control-flow protection (its recorded options
# and its property note say so); the stack protector must be in use, and, when fortified, so
# must fortified libc calls.
set -u

linking=$1
fortify=$2
shift 2
failed=0

fail() {
    echo "$1: $2" >&2
    failed=1
}

executables=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    executables="$executables $1"
    shift
done
[ $# -gt 0 ] && shift

for file in $executables; do
    header=$(readelf -hW "$file") || { fail "$file" "not an ELF file"; continue; }
    dynamic=$(readelf -dW "$file")
    segments=$(readelf -lW "$file")

    echo "$header" | grep -q 'Type: *DYN' || fail "$file" "not position-independent (ELF type is not DYN)"
    echo "$dynamic" | grep -q 'FLAGS_1.*PIE' || fail "$file" "no PIE flag"
    echo "$dynamic" | grep -q '(FLAGS).*BIND_NOW' || fail "$file" "no immediate binding (BIND_NOW)"
    echo "$segments" | grep -q 'GNU_RELRO' || fail "$file" "no RELRO segment"
    echo "$segments" | grep -Eq 'GNU_STACK.* RW  ' || fail "$file" "stack is executable or missing GNU_STACK"
    if [ "$linking" = static ]; then
        echo "$dynamic" | grep -q '(RELR)' || fail "$file" "relative relocations not packed (no DT_RELR)"
        echo "$segments" | grep -q 'INTERP' && fail "$file" "static, yet it asks for an interpreter"
        echo "$dynamic" | grep -q '(NEEDED)' && fail "$file" "static, yet it needs shared libraries"
    fi
done

protected=0
fortified=0
for object in "$@"; do
    case $(readelf -hW "$object" | sed -n 's/^ *Machine: *//p') in
    *X86-64*) control_flow=-fcf-protection=full note='x86 feature: IBT, SHSTK' ;;
    *AArch64*) control_flow=-mbranch-protection=standard note='AArch64 feature: BTI, PAC' ;;
    *) fail "$object" "an architecture this check does not know"; continue ;;
    esac
    options=$(readelf -p .GCC.command.line "$object" 2>/dev/null)
    for option in -fstack-protector-strong -fstack-clash-protection "$control_flow"; do
        echo "$options" | grep -q -e " $option\( \|$\)" || fail "$object" "not compiled with $option"
    done
    readelf -nW "$object" | grep -q "$note" || fail "$object" "no property note '$note'"
    undefined=$(readelf -sW "$object" | awk '$7 == "UND" { print $8 }')
    echo "$undefined" | grep -qx '__stack_chk_fail' && protected=1
    echo "$undefined" | grep -v '^__stack_chk_fail$' | grep -qx '__.*_chk' && fortified=1
done
[ "$protected" = 1 ] || fail "objects" "no function checks its stack canary (__stack_chk_fail)"
if [ "$fortify" = fortified ]; then
    [ "$fortified" = 1 ] || fail "objects" "no fortified libc call (__*_chk)"
fi

[ "$failed" = 0 ] && echo "hardened ($linking, $fortify):$executables; $# objects"
exit "$failed"
