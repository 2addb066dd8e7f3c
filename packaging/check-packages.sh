#!/usr/bin/env bash
# Checks the release artefacts in RELEASE_DIR (written by packaging/release.sh):
#   packaging/check-packages.sh build/release/amd64     (or build/release/arm64)
# - SHA256SUMS lists every artefact and holds; every signature (*.asc) verifies against the
#   keyring in GNUPGHOME;
# - every member of the packages and the binary tarball carries SOURCE_DATE_EPOCH (by default
#   the time the source tarball gives its files, the commit's), every member of the source
#   tarball the same time;
# - lintian finds nothing in the .deb and its dbgsym; rpmlint finds nothing in the .rpm (what
#   it says of the debuginfo .rpm is shown);
# - the .rpm has its metadata and files;
# - the dependencies cover every library version the programs need, and no lower floor;
# - every program links to its debug file, which the debug package holds, the dbgsym's
#   Build-Ids are exactly the programs' build IDs, and gdb finds the source line of paycalc's
#   main with the debug package beside the program, in the file the source tarball names;
# - the programs of the .deb, the .rpm and the binary tarball write exactly their bytes and
#   exit with their statuses; the tarball's in an empty root, where nothing else exists.
# Needs lintian, rpmlint, rpm2cpio and cpio, gdb (gdb-multiarch for arm64), gnupg for signed
# releases and, for arm64 packages on another machine, qemu-user-static.
set -euo pipefail
shopt -s extglob

release_dir=$(realpath "$1")
packaging_dir=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check-packages: $*" >&2
    exit 1
}

one() {
    # shellcheck disable=SC2206 # $1 is a pattern
    local matches=("$release_dir"/$1)
    [[ ${#matches[@]} == 1 && -f ${matches[0]} ]] || fail "$release_dir needs one $1"
    echo "${matches[0]}"
}
deb=$(one 'paytools_*.deb')
dbgsym=$(one 'paytools-dbgsym_*.deb')
rpm=$(one 'paytools-[0-9]*-1.*.rpm')
debuginfo=$(one 'paytools-debuginfo-*.rpm')
archive=$(one 'paytools-*-Linux-*.tar.gz')
source_tarball=$(one 'paytools-+([0-9.]).tar.gz')

echo "== SHA256SUMS"
(cd "$release_dir" && sha256sum --check --strict SHA256SUMS)
listed=$(awk '{ print $2 }' "$release_dir/SHA256SUMS" | sort)
present=$(for file in "$release_dir"/*; do
    [[ ${file##*/} == SHA256SUMS || $file == *.asc ]] || echo "${file##*/}"
done | sort)
[[ $listed == "$present" ]] || fail "SHA256SUMS does not list exactly the artefacts"

echo "== signatures"
signatures=("$release_dir"/*.asc)
if [[ -e ${signatures[0]} ]]; then
    for signature in "${signatures[@]}"; do
        [[ -f ${signature%.asc} ]] || fail "${signature##*/} signs no file of the release"
        if ! answer=$(gpg --batch --verify "$signature" "${signature%.asc}" 2>&1); then
            fail "${signature##*/} does not verify:"$'\n'"$answer"
        fi
        echo "${signature##*/}: $(grep -m 1 'Good signature' <<<"$answer")"
    done
else
    echo "not signed"
fi

# Every member of an archive, as "YYYY-MM-DD HH:MM:SS NAME", read from a tar stream.
member_times() {
    TZ=UTC tar --list --verbose --full-time | awk '{ print $4, $5, $6 }'
}
# git archive gives every file the commit's time, which is SOURCE_DATE_EPOCH unless it is set.
source_stamp=$(gzip -dc "$source_tarball" | member_times | sed -n '1s/^\(.\{19\}\).*/\1/p')
epoch=${SOURCE_DATE_EPOCH:-$(TZ=UTC date -d "$source_stamp" +%s)}
stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
echo "== times: every member at $stamp (SOURCE_DATE_EPOCH $epoch)"
check_times() { # WHAT, then the member times on standard input
    local other
    other=$(grep -v "^$stamp " || true)
    [[ -z $other ]] || fail "$1: members not at $stamp:"$'\n'"$other"
}
for package in "$deb" "$dbgsym"; do
    dpkg-deb --ctrl-tarfile "$package" | member_times | check_times "${package##*/} (control)"
    dpkg-deb --fsys-tarfile "$package" | member_times | check_times "${package##*/} (data)"
done
for package in "$rpm" "$debuginfo"; do
    rpm -qp --queryformat '[%{FILEMTIMES} %{FILENAMES}\n]' "$package" |
        while read -r time name; do
            echo "$(TZ=UTC date -d "@$time" '+%Y-%m-%d %H:%M:%S') $name"
        done | check_times "${package##*/}"
done
gzip -dc "$archive" | member_times | check_times "${archive##*/}"
gzip -dc "$source_tarball" | member_times | stamp=$source_stamp check_times "${source_tarball##*/}"
echo "times: every member of the packages and tarballs"

echo "== lintian ${deb##*/} ${dbgsym##*/}"
# lintian warns on stderr when it runs as root; that is no finding.
findings=$(lintian --pedantic --display-info --display-experimental "$deb" "$dbgsym" 2>&1 |
    grep -v 'running with root privileges is not recommended' || true)
[[ -z $findings ]] || fail "lintian:"$'\n'"$findings"
echo "lintian: no tags"

echo "== rpmlint ${rpm##*/}"
report=$(rpmlint -c "$packaging_dir/rpmlint.toml" "$rpm" 2>&1) || true
echo "$report" | tail -n 1
echo "$report" | grep -q ' 0 errors, 0 warnings' || fail "rpmlint:"$'\n'"$report"
echo "== rpmlint ${debuginfo##*/} (shown, not a gate)"
rpmlint -c "$packaging_dir/rpmlint.toml" "$debuginfo" 2>&1 | grep -E '^paytools|packages and' || true

echo "== rpm metadata and files"
info=$(rpm -qip "$rpm")
for field in 'License *: MIT' 'URL *: https?://' 'Packager *: .*<.*@.*>' "Description :"; do
    echo "$info" | grep -Eq "^$field" || fail "rpm -qip: no '$field'"$'\n'"$info"
done
description=$(rpm -qp --queryformat '%{DESCRIPTION}' "$rpm")
[[ $description == "$(cat "$packaging_dir/description.txt")" ]] ||
    fail "rpm description is not the package's: $description"
files=$(rpm -qlp "$rpm")
for program in paycalc themecue greeter; do
    grep -qx "/usr/bin/$program" <<<"$files" || fail "rpm lacks /usr/bin/$program"
    grep -qx "/usr/share/man/man1/$program.1.gz" <<<"$files" || fail "rpm lacks the manual page of $program"
done
echo "rpm: metadata and files as they should be"

unpack_deb() {
    mkdir -p "$2"
    dpkg-deb -x "$1" "$2"
}
unpack_rpm() {
    mkdir -p "$2"
    rpm2cpio "$1" | (cd "$2" && cpio -idm --quiet)
}
unpack_deb "$deb" "$work/deb"
unpack_deb "$dbgsym" "$work/deb"
unpack_rpm "$rpm" "$work/rpm"
unpack_rpm "$debuginfo" "$work/rpm"

# The libraries and library versions a program needs, as LIBRARY VERSION lines.
needed_versions() {
    readelf -VW "$1" | awk '$4 == "File:" { file = $5 } $2 == "Name:" && file { print file, $3 }'
}
# The glibc release that brought a version: GLIBC_2.34 in 2.34, GLIBC_ABI_DT_RELR in 2.36.
glibc_release() {
    case $1 in
    GLIBC_ABI_DT_RELR) echo 2.36 ;;
    GLIBC_[0-9]*) echo "${1#GLIBC_}" ;;
    *) fail "a version of no known glibc release: $1" ;;
    esac
}

echo "== dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ ^libc6\ \(\>=\ ([0-9.]+)\)$ ]] || fail "Depends is not one libc6 floor: $depends"
floor=${BASH_REMATCH[1]}
requires=$(rpm -qp --requires "$rpm")
for program in "$work"/deb/usr/bin/*; do
    for library in $(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [[ $library == libc.so.6 || $library == ld-linux-*.so.* ]] ||
            fail "${program##*/} needs $library, which libc6 does not hold"
    done
    while read -r library version; do
        release=$(glibc_release "$version")
        dpkg --compare-versions "$floor" ge "$release" ||
            fail "${program##*/} needs $version of $library (glibc $release), Depends says libc6 (>= $floor)"
    done < <(needed_versions "$program")
done
for program in "$work"/rpm/usr/bin/*; do
    while read -r library version; do
        grep -q "^$library($version)" <<<"$requires" ||
            fail "${program##*/} needs $version of $library, which the .rpm does not require"
    done < <(needed_versions "$program")
done
echo "Depends: $depends"
echo "Requires of libc: $(grep '^libc' <<<"$requires" | tr '\n' ' ')"

gdb=gdb
command -v gdb-multiarch >/dev/null && gdb="gdb-multiarch"

# ROOT holds a package and its debug package unpacked: each program links to its debug file
# by build ID, and gdb finds main's source line with nothing but that folder's debug files.
check_debug_files() {
    local root=$1 program id answer
    for program in "$root"/usr/bin/*; do
        id=$(readelf -nW "$program" | sed -n 's/.*Build ID: *//p')
        [[ ${#id} == 40 ]] || fail "${program##*/}: no 160-bit build ID"
        readelf -SW "$program" | grep -q '\.gnu_debuglink' || fail "${program##*/}: no debug link"
        readelf -SW "$program" | grep -q '\.debug_info' && fail "${program##*/}: not stripped"
        [[ -e $root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] ||
            fail "${program##*/}: no debug file for build ID $id"
    done
    answer=$("$gdb" -nx -batch -iex "set debug-file-directory $root/usr/lib/debug" \
        -ex 'info line main' "$root/usr/bin/paycalc" 2>&1)
    # The debug information names the source file relative to the source folder, "."; no
    # folder of the machine that built it.
    [[ $answer =~ ^Line\ [0-9]+\ of\ \"\./paycalc/main\.cpp\" ]] ||
        fail "gdb does not find main of paycalc in ./paycalc/main.cpp with $2:"$'\n'"$answer"
    echo "$2: $answer"
}
echo "== debug packages"
check_debug_files "$work/deb" "${dbgsym##*/}"
programs_ids=$(for program in "$work"/deb/usr/bin/*; do
    readelf -nW "$program" | sed -n 's/.*Build ID: *//p'
done | sort)
field_ids=$(dpkg-deb -f "$dbgsym" Build-Ids | tr ' ' '\n' | sort)
[[ $field_ids == "$programs_ids" ]] ||
    fail "the Build-Ids of ${dbgsym##*/} are not the programs' build IDs:"$'\n'"Build-Ids:"$'\n'"$field_ids"$'\n'"programs:"$'\n'"$programs_ids"
echo "${dbgsym##*/}: Build-Ids are the build IDs of the $(wc -l <<<"$programs_ids") programs"
check_debug_files "$work/rpm" "${debuginfo##*/}"

# What each program must write and how it must exit.
printf '%s\n' '------------------------------------' '|         Name: your_name          |' \
    '|        Class: VEXL 349 06        |' '|   Assignment: debugging          |' \
    '|     Due Date: 01-01-2024         |' '------------------------------------' >"$work/paycalc.out"
printf 'Please input home much you would like to make per week: The annual salary is: 26000.00\n' \
    >>"$work/paycalc.out"
printf 'This is a not a test\n\t **Queue Halo Theme music**\n' >"$work/themecue.out"
printf 'Hello World!' >"$work/greeter.out"
# A file, not a pipe: a program that does not read its input cannot fail the check for it.
printf '500\n' >"$work/input"
declare -A statuses=([paycalc]=200 [themecue]=0 [greeter]=0)

foreign=false
if readelf -h "$work/deb/usr/bin/paycalc" | grep -q 'Machine: *AArch64' && [[ $(uname -m) != aarch64 ]]; then
    foreign=true
fi

# Runs each program through the command given (the emulator, the empty root, or nothing) with
# PROGRAM_DIR/NAME appended.
check_programs() {
    local program_dir=$1 where=$2 program status
    shift 2
    for program in paycalc themecue greeter; do
        status=0
        "$@" "$program_dir/$program" <"$work/input" >"$work/out" || status=$?
        cmp -s "$work/out" "$work/$program.out" || fail "$where: $program wrote other bytes"
        [[ $status == "${statuses[$program]}" ]] || fail "$where: $program exited $status"
    done
    echo "$where: every program wrote its bytes and exited as it must"
}

echo "== programs"
emulator=()
$foreign && emulator=(qemu-aarch64-static -L /usr/aarch64-linux-gnu)
check_programs "$work/deb/usr/bin" "${deb##*/}" "${emulator[@]}"
check_programs "$work/rpm/usr/bin" "${rpm##*/}" "${emulator[@]}"

# The binary tarball's static programs in a root that holds nothing else (and the emulator,
# for programs of another architecture).
mkdir "$work/archive"
tar -xzf "$archive" -C "$work/archive"
folders=("$work/archive"/*)
((${#folders[@]} == 1)) || fail "the tarball does not unpack to one folder"
for path in share/man/man1/paycalc.1.gz share/doc/paytools/copyright; do
    [[ -e ${folders[0]}/$path ]] || fail "the tarball has no $path"
done
mkdir "$work/empty-root"
cp "${folders[0]}"/bin/* "$work/empty-root/"
in_root=(unshare --root="$work/empty-root")
[[ $(id -u) == 0 ]] || in_root=(unshare --map-root-user --root="$work/empty-root")
if $foreign; then
    cp "$(command -v qemu-aarch64-static)" "$work/empty-root/"
    in_root+=(/qemu-aarch64-static)
fi
check_programs "" "${archive##*/} in an empty root" "${in_root[@]}"

echo "== source tarball"
if tar -tzf "$source_tarball" | grep -E '(^|/)(\.git|\.ci|build)/'; then
    fail "the source tarball holds a repository, CI or build folder"
fi
echo "source tarball: the commit alone"
