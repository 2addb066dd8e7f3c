#!/usr/bin/env bash
# Installs into this machine, with apt-get, what CI's stages use: the packaging's
# Build-Depends, the cross toolchains and GoogleTest of every architecture in
# packaging/architectures, then what CI alone runs. As root, in CI's root:
#   .ci/stages/install.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
export DEBIAN_FRONTEND=noninteractive

native=$(native_arch)
released=$(packaging/project.py architectures --ci release debian)
clang=$(packaging/project.py fuzz-clang)

apt-get update
apt-get install -y --no-install-recommends dpkg-dev # dpkg-architecture names the compilers
every=$(packaging/project.py architectures debian triplet lld)
architecture_packages=()
while read -r arch triplet lld; do
    [[ $lld == - ]] || architecture_packages+=("$lld")
    [[ $arch != "$native" ]] || continue
    dpkg --add-architecture "$arch"
    architecture_packages+=("g++-$triplet" "libgtest-dev:$arch")
done <<<"$every"
# The released architectures' .rpm and static programs are built against the C library of
# their architecture, as Debian builds (sbuild brings its own into its chroot).
while read -r arch; do
    [[ $arch == "$native" ]] || architecture_packages+=("libc6-dev:$arch")
done <<<"$released"
apt-get update
# What the Debian packaging builds with, then what CI itself runs.
apt-get build-dep -y ./packaging
apt-get install -y --no-install-recommends \
    g++ make "clang-format-$clang" "clang-tidy-$clang" git valgrind time "clang-$clang" "libclang-rt-$clang-dev" \
    rpm rpmlint debugedit elfutils cpio gdb-multiarch shellcheck gnupg gpgv \
    python3-debian python3-apt python3-rpm python3-pytest debhelper lintian \
    qemu-user-static reprotest diffoscope-minimal disorderfs faketime locales-all sudo fuse3 \
    sbuild mmdebstrap uidmap mount autopkgtest blhc devscripts piuparts apt-utils createrepo-c dnf nginx openssl \
    "${architecture_packages[@]}"
# The host keeps the downloads; what can no longer be downloaded goes.
apt-get autoclean
touch /.ci-root-installed
