# What the release scripts, CI's stages and the cross tests need to know of a Debian
# architecture, from its row in packaging/architectures, sourced by them:
#   source packaging/architecture.sh ARCH
# Sets triplet (the GNU type of its toolchain), cpu (its GNU CPU), rpm_cpu, static_pie (yes or
# no), lld (the package of the lld that links its static PIEs, or empty), lld_program (that
# package's ld.lld) and runner (an array: the emulator that runs its programs on a machine of
# another architecture, empty for this machine's own; cmake/PaytoolsTestRunner.cmake tries a
# program directly before it).
# shellcheck shell=bash disable=SC2034 # what it sets is read by the scripts that source it
triplet=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE 2>/dev/null) ||
    { echo "dpkg-architecture knows no architecture $1" >&2; exit 2; }
cpu=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null) ||
    { echo "dpkg-architecture knows no GNU CPU of $1" >&2; exit 2; }
# shellcheck source=packaging/lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
# (dpkg-architecture knows $1: a Debian architecture name holds nothing a pattern reads.)
row=$(architectures debian "^$1\$" rpm qemu static-pie) ||
    { echo "packaging/architectures has no row for $1" >&2; exit 2; }
read -r rpm_cpu qemu_cpu linker <<<"$row"
static_pie=yes lld='' lld_program=''
case $linker in
-) static_pie=no ;;
ld) ;;
# Debian's lld-N puts its linker in LLVM N's folder.
*) lld=$linker lld_program=/usr/lib/llvm-${linker#lld-}/bin/ld.lld ;;
esac
runner=()
is_native "$1" || runner=("qemu-$qemu_cpu-static" -L "/usr/$triplet")
