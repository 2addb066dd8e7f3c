# What the release scripts need to know of a Debian architecture, from its row in
# packaging/architectures, sourced by them:
#   source packaging/architecture.sh ARCH
# Sets triplet (the GNU type of its toolchain), cpu (its GNU CPU), rpm_cpu, static_pie (yes or
# no), lld (the package of the lld that links its static PIEs, or empty) and runner (an array:
# how this machine runs its programs).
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
static_pie=yes lld=
case $linker in
-) static_pie=no ;;
ld) ;;
*) lld=$linker ;;
esac
runner=()
is_native "$1" || runner=("qemu-$qemu_cpu-static" -L "/usr/$triplet")
