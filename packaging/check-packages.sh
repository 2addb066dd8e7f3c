#!/usr/bin/env bash
# Checks the packages in BUILD_DIR (after cpack): lintian and rpmlint report nothing, the .rpm
# has its metadata and files, and the programs of the unpacked .rpm and binary .tar.gz run.
#   packaging/check-packages.sh BUILD_DIR
# Needs lintian, rpmlint, rpm and cpio (apt-get install lintian rpmlint rpm cpio), and for
# arm64 packages on another machine qemu-user-static.
set -euo pipefail

build_dir=$(realpath "$1")
packaging_dir=$(dirname "$(realpath "$0")")
shopt -s nullglob
debs=("$build_dir"/paytools_*.deb)
rpms=("$build_dir"/paytools-*.rpm)
archives=("$build_dir"/paytools-*-Linux-*.tar.gz)
if ((${#debs[@]} != 1 || ${#rpms[@]} != 1 || ${#archives[@]} != 1)); then
    echo "check-packages: $build_dir needs one .deb, one .rpm and one -Linux-ARCH.tar.gz (cpack)" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check-packages: $*" >&2
    exit 1
}

# The programs in BIN_DIR write what they must and exit as they must; built for arm64 on
# another machine, they run under its emulator.
check_programs() {
    local bin_dir=$1 out status=0 run=()
    if readelf -h "$bin_dir/paycalc" | grep -q 'Machine: *AArch64' && [[ $(uname -m) != aarch64 ]]; then
        run=(qemu-aarch64-static)
    fi
    local expected="Please input home much you would like to make per week: The annual salary is: 26000.00"
    out=$(printf '500\n' | "${run[@]}" "$bin_dir/paycalc" | tail -n 1) || status=$?
    [[ $out == "$expected" && $status == 200 ]] ||
        fail "$bin_dir/paycalc: '$out', status $status"
    [[ $("${run[@]}" "$bin_dir/themecue") == $'This is a not a test\n\t **Queue Halo Theme music**' ]] ||
        fail "$bin_dir/themecue: wrong output"
    [[ $("${run[@]}" "$bin_dir/greeter") == "Hello World!" ]] || fail "$bin_dir/greeter: wrong output"
}

echo "== lintian ${debs[0]##*/}"
# lintian warns on stderr when it runs as root; that is no finding.
findings=$(lintian --pedantic --display-info --display-experimental "${debs[0]}" 2>&1 |
    grep -v 'running with root privileges is not recommended' || true)
[[ -z $findings ]] || fail "lintian:"$'\n'"$findings"
echo "lintian: no tags"

echo "== rpmlint ${rpms[0]##*/}"
report=$(rpmlint -c "$packaging_dir/rpmlint.toml" "${rpms[0]}" 2>&1) || true
echo "$report" | tail -n 1
echo "$report" | grep -q ' 0 errors, 0 warnings' || fail "rpmlint:"$'\n'"$report"

echo "== rpm metadata and files"
info=$(rpm -qip "${rpms[0]}")
for field in 'License *: MIT' 'URL *: https?://' 'Packager *: .*<.*@.*>' "Description :"; do
    echo "$info" | grep -Eq "^$field" || fail "rpm -qip: no '$field'"$'\n'"$info"
done
description=$(rpm -qp --queryformat '%{DESCRIPTION}' "${rpms[0]}")
[[ $description == "$(cat "$packaging_dir/description.txt")" ]] ||
    fail "rpm description is not the package's: $description"
files=$(rpm -qlp "${rpms[0]}")
for program in paycalc themecue greeter; do
    grep -qx "/usr/bin/$program" <<<"$files" || fail "rpm lacks /usr/bin/$program"
    grep -qx "/usr/share/man/man1/$program.1.gz" <<<"$files" || fail "rpm lacks the manual page of $program"
done
mkdir "$work/rpm"
rpm2cpio "${rpms[0]}" | (cd "$work/rpm" && cpio -idm --quiet)
check_programs "$work/rpm/usr/bin"
echo "rpm: metadata, files and programs as they should be"

echo "== binary tarball ${archives[0]##*/}"
mkdir "$work/archive"
tar -xzf "${archives[0]}" -C "$work/archive"
folders=("$work/archive"/*)
((${#folders[@]} == 1)) || fail "the tarball does not unpack to one folder"
for path in bin share/man/man1 share/doc/paytools/copyright; do
    [[ -e ${folders[0]}/$path ]] || fail "the tarball has no $path"
done
check_programs "${folders[0]}/bin"
echo "tarball: one folder, programs run from it"
