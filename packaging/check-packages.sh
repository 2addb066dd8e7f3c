#!/usr/bin/env bash
# Checks what only a release folder written by packaging/release.sh, of any architecture, can
# show (the tools that made each artefact check the rest as they make it):
#   packaging/check-packages.sh [--signer FINGERPRINT] RELEASE_DIR
#   packaging/check-packages.sh --self-test --signer FINGERPRINT RELEASE_DIR
# With --signer, the release must be signed by that key and no other; without it, it must be
# unsigned. --self-test shows that each check refuses its own fault. Each check's failure
# starts "check-packages: [CHECK]". What each one guards: docs/releasing.md.
set -euo pipefail
shopt -s extglob nullglob inherit_errexit

packaging_dir=$(dirname "$(realpath "$0")")
# shellcheck source=packaging/lib.sh
source "$packaging_dir/lib.sh"
if [[ ${1:-} == --self-test ]]; then
    exec "$packaging_dir/check-packages-self-test.sh" "${@:2}"
fi
usage() {
    echo "usage: packaging/check-packages.sh [--signer FINGERPRINT] RELEASE_DIR" >&2
    echo "       packaging/check-packages.sh --self-test --signer FINGERPRINT RELEASE_DIR" >&2
    exit 2
}
signer=
if [[ ${1:-} == --signer ]]; then
    signer=${2:-}
    signer=${signer^^}
    [[ $signer =~ ^[0-9A-Fa-f]{40}$ ]] || usage
    shift 2
fi
(($# == 1)) || usage
release_dir=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The oldest C library the packages promise to install with.
glibc_floor=2.34

check=setup
fail() {
    echo "check-packages: [$check] $*" >&2
    exit 1
}
begin() {
    check=$1
    echo "== $check"
}
# The one file in the release that matches PATTERN.
one() { # PATTERN
    # shellcheck disable=SC2206 # $1 is a pattern
    local matches=("$release_dir"/$1)
    ((${#matches[@]} == 1)) || fail "$release_dir needs one $1"
    echo "${matches[0]}"
}
deb=$(one 'paytools_*.deb')
arch=$(dpkg-deb -f "$deb" Architecture)
# shellcheck source=packaging/architecture.sh
source "$packaging_dir/architecture.sh" "$arch"
source_tarball=$(one 'paytools-+([0-9.]).tar.gz')
rpm=$(one "paytools-+([0-9.])-1.$rpm_cpu.rpm")
debuginfo=$(one "paytools-debuginfo-*.$rpm_cpu.rpm")
archive=
[[ $static_pie == no ]] || archive=$(one "paytools-*-Linux-$cpu.tar.gz")

begin sums
(cd "$release_dir" && sha256sum --check --strict --quiet SHA256SUMS) >"$work/sums.log" 2>&1 ||
    fail "the artefacts do not match SHA256SUMS:"$'\n'"$(cat "$work/sums.log")"
listed=$(awk '{ print $2 }' "$release_dir/SHA256SUMS" | sort)
present=$(for file in "$release_dir"/*; do
    [[ ${file##*/} == SHA256SUMS || $file == *.asc ]] || echo "${file##*/}"
done | sort)
[[ $listed == "$present" ]] ||
    fail "SHA256SUMS does not list exactly the artefacts:"$'\n'"$(diff <(echo "$listed") <(echo "$present") || true)"
echo "SHA256SUMS: every artefact, and they match"

begin signatures
signatures=("$release_dir"/*.asc)
if [[ -n $signer ]]; then
    for file in SHA256SUMS "${source_tarball##*/}"; do
        [[ -f $release_dir/$file.asc ]] || fail "no signature of $file (SHA256SUMS and the source tarball must be signed)"
    done
    for signature in "${signatures[@]}"; do
        [[ -f ${signature%.asc} ]] || fail "${signature##*/} signs no file of the release"
        # By the signer's key alone, and refused for a revoked or expired subkey; it says why.
        why=$(verify_signature "$signer" "$signature" "${signature%.asc}" 2>&1) || fail "${why#"$lib_me: "}"
        echo "${signature##*/}: good signature of $signer"
    done
elif ((${#signatures[@]} > 0)); then
    fail "the release is signed: name the key that must have signed it with --signer FINGERPRINT"
else
    echo "not signed, as expected without --signer"
fi

begin dependencies
# The glibc release that brought a symbol version: GLIBC_2.34 in 2.34, GLIBC_ABI_DT_RELR in 2.36.
within_floor() { # VERSION WHAT
    local release
    case $1 in
    GLIBC_ABI_DT_RELR) release=2.36 ;;
    GLIBC_[0-9]*) release=${1#GLIBC_} ;;
    *) release=$1 ;;
    esac
    dpkg --compare-versions "$release" le "$glibc_floor" ||
        fail "$2 needs glibc $release, newer than the oldest the packages promise, $glibc_floor"
}
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ libc6\ \(\>=\ ([0-9.]+)\) ]] || fail "Depends names no libc6 floor: $depends"
within_floor "${BASH_REMATCH[1]}" "${deb##*/} (Depends: $depends)"
echo "Depends: $depends"
requires=$(rpm -qp --requires "$rpm")
while read -r version; do
    within_floor "$version" "${rpm##*/} (Requires $version)"
done < <(grep -o 'GLIBC_[A-Z0-9_.]*' <<<"$requires" | sort -u)
echo "Requires of the C library: $(grep -E '^(libc|ld)' <<<"$requires" | tr '\n' ' ')"

begin debuginfo
# gdb finds main's source line with nothing but the debuginfo package's files, and names the
# source file relative to the source folder, ".": no folder of the machine that built it.
mkdir "$work/rpm"
for package in "$rpm" "$debuginfo"; do
    rpm2cpio "$package" | (cd "$work/rpm" && cpio -idm --quiet)
done
answer=$(gdb-multiarch -nx -batch -iex "set debug-file-directory $work/rpm/usr/lib/debug" \
    -ex 'info line main' "$work/rpm/usr/bin/paycalc" 2>&1)
[[ $answer =~ ^Line\ [0-9]+\ of\ \"\./paycalc/main\.cpp\" ]] ||
    fail "gdb does not find main of paycalc in ./paycalc/main.cpp with ${debuginfo##*/}:"$'\n'"$answer"
echo "${debuginfo##*/}: $answer"

if [[ -n $archive ]]; then
    begin tarball
    mkdir "$work/archive"
    tar -xzf "$archive" -C "$work/archive"
    folders=("$work/archive"/*)
    ((${#folders[@]} == 1)) || fail "the tarball does not unpack to one folder"
    for path in share/man/man1/{paycalc,themecue,greeter}.1.gz share/doc/paytools/copyright; do
        [[ -e ${folders[0]}/$path ]] || fail "the tarball has no $path"
    done
    # The static programs in a root that holds nothing else (and the emulator, for programs
    # of another architecture, which then finds no C library either), in their standard runs.
    mkdir "$work/empty-root"
    cp "${folders[0]}"/bin/* "$work/empty-root/"
    in_root=(unshare --root="$work/empty-root")
    [[ $(id -u) == 0 ]] || in_root=(unshare --map-root-user --root="$work/empty-root")
    if ((${#runner[@]} > 0)); then
        cp "$(command -v "${runner[0]}")" "$work/empty-root/"
        in_root+=("/${runner[0]##*/}")
    fi
    standard_runs "$work/standard.log" "${in_root[@]}" '/{}' ||
        fail "the static programs' standard runs (${in_root[*]}):"$'\n'"$(cat "$work/standard.log")"
    echo "${archive##*/}: its pages and copyright; in an empty root, every program wrote its bytes and exited as it must"
fi

echo "check-packages: every check passed for $arch"
