#!/bin/sh
# Checks that executables carry the hardening they were linked with:
#   hardening.sh static|dynamic EXECUTABLE...
# Every executable must be a PIE with packed relative relocations, full RELRO with immediate
# binding and a non-executable stack; a static one must need no interpreter and no library.
set -u

linking=$1
shift
failed=0

fail() {
    echo "$1: $2" >&2
    failed=1
}

for file in "$@"; do
    header=$(readelf -hW "$file") || { fail "$file" "not an ELF file"; continue; }
    dynamic=$(readelf -dW "$file")
    segments=$(readelf -lW "$file")

    echo "$header" | grep -q 'Type: *DYN' || fail "$file" "not position-independent (ELF type is not DYN)"
    echo "$dynamic" | grep -q 'FLAGS_1.*PIE' || fail "$file" "no PIE flag"
    echo "$dynamic" | grep -q '(RELR)' || fail "$file" "relative relocations not packed (no DT_RELR)"
    echo "$dynamic" | grep -q '(FLAGS).*BIND_NOW' || fail "$file" "no immediate binding (BIND_NOW)"
    echo "$segments" | grep -q 'GNU_RELRO' || fail "$file" "no RELRO segment"
    echo "$segments" | grep -Eq 'GNU_STACK.* RW  ' || fail "$file" "stack is executable or missing GNU_STACK"
    if [ "$linking" = static ]; then
        echo "$segments" | grep -q 'INTERP' && fail "$file" "static, yet it asks for an interpreter"
        echo "$dynamic" | grep -q '(NEEDED)' && fail "$file" "static, yet it needs shared libraries"
    fi
done

[ "$failed" = 0 ] && echo "hardened ($linking): $*"
exit "$failed"
