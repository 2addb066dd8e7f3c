# What the release scripts need to know of a Debian architecture, sourced by them:
#   source packaging/architecture.sh ARCH
# Sets triplet (the GNU type of its toolchain), cpu (its GNU CPU), rpm_cpu (rpm's name for it,
# empty where rpm knows none), static_pie (whether its toolchain links static PIEs: yes, no,
# or unknown without the toolchain), packs_relocations (whether its own linker packs a static
# PIE's relocations: yes, no or unknown) and runner (an array: how this machine runs its programs).
# shellcheck shell=bash disable=SC2034 # what it sets is read by the scripts that source it
triplet=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE 2>/dev/null) ||
    { echo "dpkg-architecture knows no architecture $1" >&2; exit 2; }
cpu=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null)

command -v rpm >/dev/null || { echo "packaging/architecture.sh: needs rpm (apt-get install rpm)" >&2; exit 2; }
# rpm tells hard-float Arm from soft-float by the CPU's name, and spells two others its way.
case $1 in
armhf) rpm_cpu=armv7hl ;;
armel) rpm_cpu=armv5tel ;;
*) rpm_cpu=${cpu/powerpc64le/ppc64le} ;;
esac
[[ $(rpm --target="$rpm_cpu" --eval '%{_target_cpu}' 2>/dev/null) == "$rpm_cpu" ]] || rpm_cpu=

static_pie=unknown packs_relocations=unknown
if command -v "$triplet-g++" >/dev/null; then
    static_pie=no packs_relocations=no
    probe=$(mktemp -d)
    echo 'int main() { return 0; }' >"$probe/probe.cpp"
    if "$triplet-g++" -static-pie "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
        static_pie=yes
    fi
    if "$triplet-g++" -static-pie -Wl,--fatal-warnings -Wl,-z,pack-relative-relocs \
        "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
        packs_relocations=yes
    fi
    rm -rf "$probe"
fi

# Another architecture's programs run under qemu-user, with its C library from the cross
# toolchain's folder. qemu names two processors its own way.
runner=()
if [[ $1 != $(dpkg --print-architecture) ]]; then
    qemu_cpu=${cpu/powerpc64le/ppc64le}
    [[ $qemu_cpu == i[3-6]86 ]] && qemu_cpu=i386
    runner=("qemu-$qemu_cpu-static" -L "/usr/$triplet")
fi
