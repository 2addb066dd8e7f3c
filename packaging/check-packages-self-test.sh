#!/usr/bin/env bash
# Shows that each check of check-packages.sh can fail: makes broken copies of a good, signed
# release, each with one fault that only one check can refuse, and requires check-packages.sh
# to refuse each copy with that check's own message. Run as
#   packaging/check-packages.sh --self-test RELEASE_DIR
set -euo pipefail
shopt -s extglob nullglob

release_dir=$(realpath "$1")
packaging_dir=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check-packages self-test: $*" >&2
    exit 1
}
"$packaging_dir/check-packages.sh" "$release_dir" >"$work/good.log" 2>&1 ||
    { cat "$work/good.log"; fail "the release given does not pass its checks"; }
[[ -f $release_dir/SHA256SUMS.asc ]] || fail "needs a signed release, to break its signatures"

source_tarball=$(echo "$release_dir"/paytools-+([0-9.]).tar.gz)
epoch=$(TZ=UTC date -d "$(gzip -dc "$source_tarball" | TZ=UTC tar -tv --full-time | awk 'NR == 1 { print $4, $5 }')" +%s)

# copy NAME: a copy of the release to break, unsigned (a re-signed copy would pass the
# signature check with any key).
copy() {
    cp -a "$release_dir" "$work/$1"
    rm -f "$work/$1"/*.asc
    cd "$work/$1"
}
resum() {
    local artefacts=(!(SHA256SUMS|*.asc))
    sha256sum -- "${artefacts[@]}" >SHA256SUMS
}
# repack_deb DEB TIME: the unpacked package in ./unpacked is packed again as DEB, its
# md5sums brought up to date and every member at TIME, as dpkg-deb packs a release.
repack_deb() {
    (cd unpacked && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum >DEBIAN/md5sums)
    find unpacked -exec touch -h -d "@$2" {} +
    SOURCE_DATE_EPOCH=$2 dpkg-deb --root-owner-group -b unpacked "$1" >/dev/null
    rm -rf unpacked
}
# The buildinfo records the .debs as they now are.
rehash_buildinfo() {
    local deb size
    for deb in *.deb; do
        size=$(stat -c %s "$deb")
        awk -v name="$deb" -v size="$size" -v md5="$(md5sum <"$deb" | cut -d ' ' -f 1)" \
            -v sha1="$(sha1sum <"$deb" | cut -d ' ' -f 1)" -v sha256="$(sha256sum <"$deb" | cut -d ' ' -f 1)" '
            /^Checksums-Md5:/ { hash = md5 } /^Checksums-Sha1:/ { hash = sha1 }
            /^Checksums-Sha256:/ { hash = sha256 }
            $NF == name && NF == 3 { $0 = " " hash " " size " " name }
            { print }' paytools_*.buildinfo >buildinfo.new
        mv buildinfo.new paytools_*.buildinfo
    done
}

faults=()
# fault NAME CHECK: the copy in $work/NAME must be refused by CHECK.
fault() {
    faults+=("$1 $2")
}

copy sums-missing-line
sed -i '/paytools-dbgsym_/d' SHA256SUMS
fault sums-missing-line sums

copy signature-reordered
cp "$release_dir"/*.asc .
sort -r -k 2 SHA256SUMS -o SHA256SUMS
fault signature-reordered signatures

copy signature-missing
cp "$release_dir/SHA256SUMS.asc" .
fault signature-missing signatures

copy times-hour-late
dpkg-deb -R paytools_*.deb unpacked
repack_deb paytools_*.deb $((epoch + 3600))
rehash_buildinfo && resum
fault times-hour-late times

copy source-tarball-with-ci
mkdir -p unpacked
tar -xzf "${source_tarball##*/}" -C unpacked
top=(unpacked/*)
mkdir "${top[0]}/.ci"
echo 'true' >"${top[0]}/.ci/run"
find unpacked -exec touch -h -d "@$epoch" {} +
tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner -C unpacked . |
    gzip -9 -n >"${source_tarball##*/}"
rm -rf unpacked && resum
fault source-tarball-with-ci source-tarball

copy lintian-no-copyright
dpkg-deb -R paytools_*.deb unpacked
rm unpacked/usr/share/doc/paytools/copyright
repack_deb paytools_*.deb "$epoch"
rehash_buildinfo && resum
fault lintian-no-copyright lintian

if compgen -G "$release_dir/*.src.rpm" >/dev/null; then
    copy srpm-other-source
    mkdir srpm
    (cd srpm && rpm2cpio ../*.src.rpm | cpio -idm --quiet)
    gzip -dc "srpm/${source_tarball##*/}" >srpm/source.tar
    tar -rf srpm/source.tar --transform 's|^|paytools-x/|' SHA256SUMS
    gzip -9 -n -c srpm/source.tar >"srpm/${source_tarball##*/}"
    rm -- *.src.rpm srpm/source.tar
    SOURCE_DATE_EPOCH=$epoch rpmbuild -bs --nodeps --quiet --define "_sourcedir $PWD/srpm" \
        --define "_srcrpmdir $PWD" srpm/paytools.spec >/dev/null
    rm -rf srpm && resum
    fault srpm-other-source rpm-metadata
fi

copy buildinfo-with-date
echo "Build-Date: $(date -R)" >>paytools_*.buildinfo
resum
fault buildinfo-with-date buildinfo

copy glibc-2.36
dpkg-deb -R paytools_*.deb unpacked
sed -i 's/^Depends: libc6 (>= [0-9.]*)/Depends: libc6 (>= 2.36)/' unpacked/DEBIAN/control
repack_deb paytools_*.deb "$epoch"
rehash_buildinfo && resum
fault glibc-2.36 dependencies

copy debug-names-a-folder
dpkg-deb -R paytools-dbgsym_*.deb unpacked
mkdir program && dpkg-deb -x paytools_*.deb program
id=$(readelf -nW program/usr/bin/paycalc | sed -n 's/.*Build ID: *//p')
debug_file=unpacked/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
objcopy --decompress-debug-sections "$debug_file"
# The folder of paycalc's sources, "./paycalc", becomes "/paycalc", a folder of the machine.
perl -0777 -pi -e 's{\./paycalc\0}{/paycalc\0\0}g' "$debug_file"
rm -rf program
repack_deb paytools-dbgsym_*.deb "$epoch"
rehash_buildinfo && resum
fault debug-names-a-folder debug

copy build-ids-one-missing
dpkg-deb -R paytools-dbgsym_*.deb unpacked
sed -i 's/^\(Build-Ids: [0-9a-f]*\) [0-9a-f]*/\1/' unpacked/DEBIAN/control
repack_deb paytools-dbgsym_*.deb "$epoch"
rehash_buildinfo && resum
fault build-ids-one-missing build-ids

if compgen -G "$release_dir/paytools-*-Linux-*.tar.gz" >/dev/null; then
    copy dynamic-in-static-tarball
    mkdir unpacked program
    archive=$(echo paytools-*-Linux-*.tar.gz)
    tar -xzf "$archive" -C unpacked
    dpkg-deb -x paytools_*.deb program
    cp program/usr/bin/* unpacked/*/bin/
    tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$epoch" -C unpacked . | gzip -9 -n >"$archive"
    rm -rf unpacked program && resum
    fault dynamic-in-static-tarball programs
fi

failed=0
for entry in "${faults[@]}"; do
    name=${entry% *} check=${entry#* }
    if "$packaging_dir/check-packages.sh" "$work/$name" >"$work/$name.log" 2>&1; then
        echo "self-test: $name: passed every check; [$check] should refuse it" >&2
        failed=1
    elif message=$(grep -m 1 '^check-packages: \[' "$work/$name.log") &&
        [[ $message == "check-packages: [$check]"* ]]; then
        echo "$name: refused: $message"
    else
        tail -n 20 "$work/$name.log"
        echo "self-test: $name: refused, but not by [$check]: ${message:-no message}" >&2
        failed=1
    fi
done
((failed == 0)) || exit 1
echo "check-packages self-test: each of ${#faults[@]} broken releases refused by its own check"
