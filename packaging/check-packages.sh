#!/usr/bin/env bash
# Checks a release folder written by packaging/release.sh, of any architecture:
#   packaging/check-packages.sh [--signer FINGERPRINT] RELEASE_DIR
#   packaging/check-packages.sh --self-test --signer FINGERPRINT RELEASE_DIR
# With --signer, the release must be signed by that key and no other; without it, it must be
# unsigned. --self-test shows that each check refuses its own fault. Each check's failure
# starts "check-packages: [CHECK]". What each one guards: docs/releasing.md.
set -euo pipefail
shopt -s extglob nullglob inherit_errexit

packaging_dir=$(dirname "$(realpath "$0")")
if [[ ${1:-} == --self-test ]]; then
    exec "$packaging_dir/check-packages-self-test.sh" "${@:2}"
fi
usage() {
    echo "usage: packaging/check-packages.sh [--self-test] [--signer FINGERPRINT] RELEASE_DIR" >&2
    exit 2
}
signer=
if [[ ${1:-} == --signer ]]; then
    signer=${2:-}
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
# The one file in the release that matches PATTERN, or none when OPTIONAL is given.
one() { # PATTERN [optional]
    # shellcheck disable=SC2206 # $1 is a pattern
    local matches=("$release_dir"/$1)
    if ((${#matches[@]} == 0)) && [[ ${2:-} == optional ]]; then
        return
    fi
    ((${#matches[@]} == 1)) || fail "$release_dir needs one $1"
    echo "${matches[0]}"
}
deb=$(one 'paytools_*.deb')
arch=$(dpkg-deb -f "$deb" Architecture)
# shellcheck source=packaging/architecture.sh
source "$packaging_dir/architecture.sh" "$arch"
dbgsym=$(one 'paytools-dbgsym_*.deb')
buildinfo=$(one 'paytools_*.buildinfo')
source_tarball=$(one 'paytools-+([0-9.]).tar.gz')
dsc=$(one 'paytools_*.dsc')
orig=$(one 'paytools_*.orig.tar.gz')
debian_tarball=$(one 'paytools_*.debian.tar.xz')
rpm='' debuginfo='' srpm='' archive=''
if [[ -n $rpm_cpu ]]; then
    rpm=$(one "paytools-+([0-9.])-1.$rpm_cpu.rpm")
    debuginfo=$(one "paytools-debuginfo-*.$rpm_cpu.rpm")
    srpm=$(one 'paytools-*.src.rpm')
else
    echo "rpm knows no CPU for $arch: no .rpm expected"
fi
case $static_pie in
yes) archive=$(one "paytools-*-Linux-$cpu.tar.gz") ;;
no) echo "the $triplet toolchain links no static PIE: no binary tarball expected" ;;
*) archive=$(one "paytools-*-Linux-$cpu.tar.gz" optional) ;;
esac

begin sums
(cd "$release_dir" && sha256sum --check --strict SHA256SUMS)
listed=$(awk '{ print $2 }' "$release_dir/SHA256SUMS" | sort)
present=$(for file in "$release_dir"/*; do
    [[ ${file##*/} == SHA256SUMS || $file == *.asc ]] || echo "${file##*/}"
done | sort)
[[ $listed == "$present" ]] ||
    fail "SHA256SUMS does not list exactly the artefacts:"$'\n'"$(diff <(echo "$listed") <(echo "$present") || true)"

begin signatures
signatures=("$release_dir"/*.asc)
if [[ -n $signer ]]; then
    # A keyring of the signer's key alone: no other key of the machine's can vouch for a file.
    gpg --batch --export "$signer" >"$work/signer.gpg"
    [[ -s $work/signer.gpg ]] || fail "no key $signer in the keyring to verify the release with"
    for file in SHA256SUMS "${source_tarball##*/}"; do
        [[ -f $release_dir/$file.asc ]] || fail "no signature of $file (SHA256SUMS and the source tarball must be signed)"
    done
    for signature in "${signatures[@]}"; do
        [[ -f ${signature%.asc} ]] || fail "${signature##*/} signs no file of the release"
        if ! answer=$(gpgv --keyring "$work/signer.gpg" "$signature" "${signature%.asc}" 2>&1); then
            fail "${signature##*/} does not verify with the key $signer alone:"$'\n'"$answer"
        fi
        echo "${signature##*/}: good signature of $signer"
    done
elif ((${#signatures[@]} > 0)); then
    fail "the release is signed: name the key that must have signed it with --signer FINGERPRINT"
else
    echo "not signed, as expected without --signer"
fi

unpack_deb() {
    mkdir -p "$2"
    dpkg-deb -x "$1" "$2"
}
unpack_rpm() {
    mkdir -p "$2"
    rpm2cpio "$1" | (cd "$2" && cpio -idm --quiet)
}

# Every member of an archive, as "YYYY-MM-DD HH:MM:SS NAME", read from a tar stream.
member_times() {
    TZ=UTC tar --list --verbose --full-time | awk '{ print $4, $5, $6 }'
}
begin source-tarball
if tar -tzf "$source_tarball" | grep -E '(^|/)(\.git|\.ci|build)/'; then
    fail "the source tarball holds a repository, CI or build folder"
fi
echo "source tarball: the commit alone"

begin source-package
# The Debian source package unpacks, by its own checksums, to the source tarball with
# packaging/debian as debian/, in format 3.0 (quilt), with a Debian revision.
(cd "$work" && dpkg-source --no-copy -x "$dsc" source) >"$work/dpkg-source.log" 2>&1 ||
    fail "dpkg-source -x ${dsc##*/} fails:"$'\n'"$(cat "$work/dpkg-source.log")"
cmp -s "$orig" "$source_tarball" || fail "${orig##*/} is not ${source_tarball##*/}"
grep -qx 'Format: 3.0 (quilt)' "$dsc" || fail "${dsc##*/} is not in format 3.0 (quilt)"
grep -Eqx 'Version: [0-9.]+-[0-9]+' "$dsc" || fail "${dsc##*/} has no Debian revision"
diff -r "$work/source/debian" "$work/source/packaging/debian" ||
    fail "the debian/ of ${dsc##*/} is not the source tarball's packaging/debian"
echo "${dsc##*/}: the source tarball and packaging/debian, format 3.0 (quilt)"

begin times
# Every time is the changelog's, as dpkg takes it for a Debian build.
epoch=$(dpkg-parsechangelog -l "$work/source/debian/changelog" -S Timestamp)
stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
echo "every member at $stamp (SOURCE_DATE_EPOCH $epoch, the changelog's date)"
check_times() { # WHAT, then the member times on standard input
    local other
    other=$(grep -v "^$stamp " || true)
    [[ -z $other ]] || fail "$1: members not at $stamp:"$'\n'"$other"
}
for package in "$deb" "$dbgsym"; do
    dpkg-deb --ctrl-tarfile "$package" | member_times | check_times "${package##*/} (control)"
    dpkg-deb --fsys-tarfile "$package" | member_times | check_times "${package##*/} (data)"
done
rpms=()
[[ -z $rpm ]] || rpms=("$rpm" "$debuginfo")
for package in "${rpms[@]}"; do
    rpm -qp --queryformat '[%{FILEMTIMES} %{FILENAMES}\n]' "$package" |
        while read -r time name; do
            echo "$(TZ=UTC date -d "@$time" '+%Y-%m-%d %H:%M:%S') $name"
        done | check_times "${package##*/}"
done
[[ -z $archive ]] || gzip -dc "$archive" | member_times | check_times "${archive##*/}"
gzip -dc "$source_tarball" | member_times | check_times "${source_tarball##*/}"
xz -dc "$debian_tarball" | member_times | check_times "${debian_tarball##*/}"

begin lintian
# lintian warns on stderr when it runs as root; that is no finding.
findings=$(lintian --pedantic --display-info --display-experimental "$deb" "$dbgsym" 2>&1 |
    grep -v 'running with root privileges is not recommended' || true)
[[ -z $findings ]] || fail "lintian:"$'\n'"$findings"
echo "lintian: no tags on ${deb##*/} ${dbgsym##*/}"

if [[ -n $rpm ]]; then
    begin rpmlint
    report=$(rpmlint -c "$packaging_dir/rpmlint.toml" "$rpm" 2>&1) || fail "rpmlint:"$'\n'"$report"
    tail -n 1 <<<"$report"
    grep -q ' 0 errors, 0 warnings' <<<"$report" || fail "rpmlint:"$'\n'"$report"
    echo "rpmlint ${debuginfo##*/} (shown, not a gate):"
    rpmlint -c "$packaging_dir/rpmlint.toml" "$debuginfo" 2>&1 | grep -E '^paytools|packages and' || true

    begin rpm-metadata
    info=$(rpm -qip "$rpm")
    for field in 'License *: MIT' 'URL *: https?://' 'Packager *: .*<.*@.*>' "Description :"; do
        grep -Eq "^$field" <<<"$info" || fail "rpm -qip: no '$field'"$'\n'"$info"
    done
    description=$(rpm -qp --queryformat '%{DESCRIPTION}' "$rpm")
    [[ $description == "$(dpkg-deb -f "$deb" Description | sed '1d; s/^ //')" ]] ||
        fail "the .rpm's description is not the .deb's: $description"
    files=$(rpm -qlp "$rpm")
    for program in paycalc themecue greeter; do
        grep -qx "/usr/bin/$program" <<<"$files" || fail "the .rpm lacks /usr/bin/$program"
        grep -qx "/usr/share/man/man1/$program.1.gz" <<<"$files" || fail "the .rpm lacks the manual page of $program"
    done
    # The .src.rpm rebuilds the .rpm: the spec and exactly the release's source tarball.
    unpack_rpm "$srpm" "$work/srpm"
    [[ -f $work/srpm/paytools.spec ]] || fail "${srpm##*/} holds no paytools.spec"
    cmp -s "$work/srpm/${source_tarball##*/}" "$source_tarball" ||
        fail "${srpm##*/} does not hold the release's ${source_tarball##*/}"
    echo "rpm: metadata and files as they should be; ${srpm##*/} holds the spec and the source tarball"
fi

begin buildinfo
# The record of what built the release: the .debs it made, the toolchain it used, and
# nothing of the machine or the time.
for package in "$deb" "$dbgsym"; do
    grep -q "^ $(sha256sum <"$package" | cut -d ' ' -f 1) [0-9]* ${package##*/}\$" "$buildinfo" ||
        fail "${buildinfo##*/} does not record ${package##*/}"
done
for package in g++ binutils libc6-dev cmake dpkg-dev debhelper rpm; do
    grep -Eq "^ ${package//+/\\+}(:[a-z0-9]+)? \(= [^)]+\)" "$buildinfo" ||
        fail "${buildinfo##*/} names no version of $package"
done
if grep -E '^(Build-Date|Build-Path|Environment|Build-Tainted-By):' "$buildinfo"; then
    fail "${buildinfo##*/} records the build's time, folder or machine"
fi
echo "${buildinfo##*/}: the .debs and the versions of the toolchain, nothing of the machine"

unpack_deb "$deb" "$work/deb"
unpack_deb "$dbgsym" "$work/deb"
if [[ -n $rpm ]]; then
    unpack_rpm "$rpm" "$work/rpm"
    unpack_rpm "$debuginfo" "$work/rpm"
fi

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
# Fails unless RELEASE of glibc is no newer than the floor.
within_floor() { # RELEASE WHAT
    dpkg --compare-versions "$1" le "$glibc_floor" ||
        fail "$2 needs glibc $1, newer than the oldest the packages promise, $glibc_floor"
}

begin dependencies
depends=$(dpkg-deb -f "$deb" Depends)
# The C library, and on 32-bit Arm the unwinder's library, which the programs need for
# unwinding tables.
needs_libgcc=$(for program in "$work"/deb/usr/bin/*; do readelf -dW "$program"; done |
    grep -c 'NEEDED.*\[libgcc_s\.so\.1\]' || true)
libgcc_floor=
((needs_libgcc == 0)) || libgcc_floor=', libgcc-s1 \(>= [0-9.]+\)'
[[ $depends =~ ^libc6\ \(\>=\ ([0-9.]+)\)$libgcc_floor$ ]] ||
    fail "Depends is not one libc6 floor${libgcc_floor:+ and one libgcc-s1 floor}: $depends"
floor=${BASH_REMATCH[1]}
within_floor "$floor" "${deb##*/} (Depends: $depends)"
for program in "$work"/deb/usr/bin/*; do
    for library in $(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [[ $library =~ ^(libc\.so\.6|ld-linux.*\.so\.[0-9]+|ld64\.so\.[0-9]+|ld\.so\.[0-9]+|libgcc_s\.so\.1)$ ]] ||
            fail "${program##*/} needs $library, which the C library does not hold"
    done
    while read -r library version; do
        [[ $library == libgcc_s.so.1 ]] && continue
        release=$(glibc_release "$version")
        within_floor "$release" "${program##*/} ($version of $library)"
        dpkg --compare-versions "$floor" ge "$release" ||
            fail "${program##*/} needs $version of $library (glibc $release), Depends says libc6 (>= $floor)"
    done < <(needed_versions "$program")
done
echo "Depends: $depends"
if [[ -n $rpm ]]; then
    requires=$(rpm -qp --requires "$rpm")
    for program in "$work"/rpm/usr/bin/*; do
        while read -r library version; do
            grep -qF "$library($version)" <<<"$requires" ||
                fail "${program##*/} needs $version of $library, which the .rpm does not require"
        done < <(needed_versions "$program")
    done
    while read -r version; do
        within_floor "$(glibc_release "$version")" "${rpm##*/} (Requires $version)"
    done < <(grep -o 'GLIBC_[A-Z0-9_.]*' <<<"$requires" | sort -u)
    echo "Requires of the C library: $(grep -E '^(libc|ld)' <<<"$requires" | tr '\n' ' ')"
fi

# A program that carries its symbol table or debug information.
check_stripped() { # PROGRAM WHERE
    if grep -Eq '\] \.(symtab|debug_[a-z_]+) ' <<<"$(readelf -SW "$1")"; then
        fail "${1##*/} of $2: not stripped"
    fi
}
# ROOT holds a package and its debug package unpacked: each program links to its debug file
# by build ID, and gdb finds main's source line with nothing but that folder's debug files.
check_debug_files() {
    local root=$1 program id answer sections
    for program in "$root"/usr/bin/*; do
        id=$(readelf -nW "$program" | sed -n 's/.*Build ID: *//p')
        [[ ${#id} == 40 ]] || fail "${program##*/}: no 160-bit build ID"
        sections=$(readelf -SW "$program")
        grep -q '\.gnu_debuglink' <<<"$sections" || fail "${program##*/}: no debug link"
        check_stripped "$program" "$2"
        [[ -e $root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] ||
            fail "${program##*/}: no debug file for build ID $id"
    done
    answer=$(gdb-multiarch -nx -batch -iex "set debug-file-directory $root/usr/lib/debug" \
        -ex 'info line main' "$root/usr/bin/paycalc" 2>&1)
    # The debug information names the source file relative to the source folder, "."; no
    # folder of the machine that built it.
    [[ $answer =~ ^Line\ [0-9]+\ of\ \"\./paycalc/main\.cpp\" ]] ||
        fail "gdb does not find main of paycalc in ./paycalc/main.cpp with $2:"$'\n'"$answer"
    echo "$2: $answer"
}
if [[ -n $archive ]]; then
    mkdir "$work/archive"
    tar -xzf "$archive" -C "$work/archive"
    folders=("$work/archive"/*)
    ((${#folders[@]} == 1)) || fail "the tarball does not unpack to one folder"
fi
begin debug
check_debug_files "$work/deb" "${dbgsym##*/}"
if [[ -n $archive ]]; then
    for program in "${folders[0]}"/bin/*; do
        check_stripped "$program" "${archive##*/}"
    done
    echo "${archive##*/}: every program stripped"
fi
begin build-ids
programs_ids=$(for program in "$work"/deb/usr/bin/*; do
    readelf -nW "$program" | sed -n 's/.*Build ID: *//p'
done | sort)
field_ids=$(dpkg-deb -f "$dbgsym" Build-Ids | tr ' ' '\n' | sort)
[[ $field_ids == "$programs_ids" ]] ||
    fail "the Build-Ids of ${dbgsym##*/} are not the programs' build IDs:"$'\n'"Build-Ids:"$'\n'"$field_ids"$'\n'"programs:"$'\n'"$programs_ids"
echo "${dbgsym##*/}: Build-Ids are the build IDs of the $(wc -l <<<"$programs_ids") programs"
if [[ -n $rpm ]]; then
    check=debug
    check_debug_files "$work/rpm" "${debuginfo##*/}"
fi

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

# Runs each program through the command given (the emulator, the empty root, or nothing) with
# PROGRAM_DIR/NAME appended.
check_programs() {
    local program_dir=$1 where=$2 program status
    shift 2
    for program in paycalc themecue greeter; do
        status=0
        "$@" "$program_dir/$program" <"$work/input" >"$work/out" 2>"$work/err" || status=$?
        cmp -s "$work/out" "$work/$program.out" ||
            fail "$where: $program wrote other bytes ($*):"$'\n'"$(head -c 600 "$work/err")"
        [[ $status == "${statuses[$program]}" ]] ||
            fail "$where: $program exited $status ($*):"$'\n'"$(head -c 600 "$work/err")"
    done
    echo "$where: every program wrote its bytes and exited as it must${*:+ (under $*)}"
}

# (The .deb's programs are run installed, by autopkgtest.)
begin programs
[[ -z $rpm ]] || check_programs "$work/rpm/usr/bin" "${rpm##*/}" "${runner[@]}"
if [[ -n $archive ]]; then
    # The binary tarball's static programs in a root that holds nothing else (and the
    # emulator, for programs of another architecture, which then finds no C library either).
    for path in share/man/man1/{paycalc,themecue,greeter}.1.gz share/doc/paytools/copyright; do
        [[ -e ${folders[0]}/$path ]] || fail "the tarball has no $path"
    done
    mkdir "$work/empty-root"
    cp "${folders[0]}"/bin/* "$work/empty-root/"
    in_root=(unshare --root="$work/empty-root")
    [[ $(id -u) == 0 ]] || in_root=(unshare --map-root-user --root="$work/empty-root")
    if ((${#runner[@]} > 0)); then
        cp "$(command -v "${runner[0]}")" "$work/empty-root/"
        in_root+=("/${runner[0]##*/}")
    fi
    check_programs "" "${archive##*/} in an empty root" "${in_root[@]}"
fi

echo "check-packages: every check passed for $arch"
