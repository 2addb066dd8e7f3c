#!/usr/bin/env bash
# Shows that each check of check-packages.sh can fail: makes broken copies of a good, signed
# release, each with one fault that only one check can refuse, and requires check-packages.sh
# to refuse each copy with that check's own message. Run as
#   packaging/check-packages.sh --self-test --signer FINGERPRINT RELEASE_DIR
set -euo pipefail
shopt -s extglob nullglob inherit_errexit

[[ ${1:-} == --signer && $# == 3 ]] ||
    { echo "usage: packaging/check-packages.sh --self-test --signer FINGERPRINT RELEASE_DIR" >&2; exit 2; }
signer=$2
release_dir=$(realpath "$3")
packaging_dir=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check-packages self-test: $*" >&2
    exit 1
}
"$packaging_dir/check-packages.sh" --signer "$signer" "$release_dir" >"$work/good.log" 2>&1 ||
    { cat "$work/good.log"; fail "the release given does not pass its checks"; }
[[ -f $release_dir/SHA256SUMS.asc ]] || fail "needs a signed release, to break its signatures"
arch=$(dpkg-deb -f "$release_dir"/paytools_*.deb Architecture)
original_gnupghome=${GNUPGHOME:-}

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
# repack_deb DEB TIME [DATA TIME]: the unpacked package in ./unpacked is packed again as DEB,
# its md5sums brought up to date, the members of its control archive at TIME and those of
# its data archive at DATA TIME (TIME unless given), as dpkg-deb packs a release.
repack_deb() {
    local data_time=${3:-$2}
    (cd unpacked && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum >DEBIAN/md5sums)
    find unpacked -exec touch -h -d "@$data_time" {} +
    find unpacked/DEBIAN -exec touch -h -d "@$2" {} +
    # dpkg-deb clamps every member's time to SOURCE_DATE_EPOCH, so the later time is given.
    SOURCE_DATE_EPOCH=$((data_time > $2 ? data_time : $2)) dpkg-deb --root-owner-group -b unpacked "$1" >/dev/null
    rm -rf unpacked
}
# repack_tarball ARCHIVE TIME: ./unpacked packed again as ARCHIVE, every member at TIME, as the
# release packs its tarballs.
repack_tarball() {
    tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$2" -C unpacked . | gzip -9 -n >"$1"
    rm -rf unpacked
}
# rebuild_rpm TIME SED-SCRIPT: the .rpm and its debuginfo built again from the release's
# .src.rpm at SOURCE_DATE_EPOCH TIME, with the spec edited by SED-SCRIPT (tests not run).
rebuild_rpm() {
    mkdir srpm
    (cd srpm && rpm2cpio ../*.src.rpm | cpio -idm --quiet)
    sed -i -e "$2" srpm/paytools.spec
    rm -f -- !(*.src).rpm
    SOURCE_DATE_EPOCH=$1 rpmbuild -bb --nodeps --nocheck --define "_topdir $PWD/rpmbuild" \
        --define "_sourcedir $PWD/srpm" --define "_rpmdir $PWD" \
        --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
        srpm/paytools.spec >rpmbuild.log 2>&1 || { cat rpmbuild.log; fail "cannot rebuild the .rpm"; }
    rm -rf srpm rpmbuild rpmbuild.log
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
# fault NAME CHECK [signed]: the copy in $work/NAME must be refused by CHECK (checked with
# --signer when signed).
fault() {
    faults+=("$1 $2 ${3:-}")
}

copy sums-missing-line
sed -i '/paytools-dbgsym_/d' SHA256SUMS
fault sums-missing-line sums

copy signature-reordered
cp "$release_dir"/*.asc .
sort -r -k 2 SHA256SUMS -o SHA256SUMS
fault signature-reordered signatures signed

copy signature-missing
cp "$release_dir/SHA256SUMS.asc" .
fault signature-missing signatures signed

copy unsigned-with-signer
fault unsigned-with-signer signatures signed

# A buildinfo altered, SHA256SUMS rewritten and both signatures made again with another key,
# which the keyring holds beside the signer's.
copy signed-by-another-key
sed -i 's/^Source: paytools$/Source: paytools-altered/' paytools_*.buildinfo
resum
export GNUPGHOME=$work/signed-by-another-key.gnupg
mkdir -m 700 "$GNUPGHOME"
GNUPGHOME=${original_gnupghome:-$HOME/.gnupg} gpg --batch --export "$signer" | gpg --batch --quiet --import
gpg --batch --quiet --passphrase '' --quick-generate-key "Mallory <mallory@example.org>" ed25519 sign 1d 2>/dev/null
for file in SHA256SUMS "${source_tarball##*/}"; do
    gpg --batch --quiet --local-user mallory@example.org --armor --detach-sign --output "$file.asc" "$file"
done
export GNUPGHOME=$original_gnupghome
[[ -n $GNUPGHOME ]] || unset GNUPGHOME
fault signed-by-another-key signatures signed

copy times-deb-control-late
dpkg-deb -R paytools_*.deb unpacked
repack_deb paytools_*.deb $((epoch + 3600)) "$epoch"
rehash_buildinfo && resum
fault times-deb-control-late times

copy times-deb-data-late
dpkg-deb -R paytools_*.deb unpacked
repack_deb paytools_*.deb "$epoch" $((epoch + 3600))
rehash_buildinfo && resum
fault times-deb-data-late times

for folder in .git .ci build; do
    copy "source-tarball-with-$folder"
    mkdir -p unpacked
    tar -xzf "${source_tarball##*/}" -C unpacked
    top=(unpacked/*)
    mkdir "${top[0]}/$folder"
    echo 'true' >"${top[0]}/$folder/file"
    repack_tarball "${source_tarball##*/}" "$epoch"
    resum
    fault "source-tarball-with-$folder" source-tarball
done

# A source package rebuilt, by its own checksums sound, from another .orig.tar.gz.
copy orig-not-the-source-tarball
dpkg-source --no-copy -x paytools_*.dsc source >/dev/null 2>&1
orig=(paytools_*.orig.tar.gz)
mkdir unpacked && tar -xzf "${orig[0]}" -C unpacked
for tree in unpacked/paytools-* source; do
    echo 'not released' >"$tree/extra"
done
repack_tarball "${orig[0]}" "$epoch"
rm paytools_*.dsc paytools_*.debian.tar.*
SOURCE_DATE_EPOCH=$epoch dpkg-source -b source >/dev/null
rm -rf source && resum
fault orig-not-the-source-tarball source-package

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

for field in "Build-Date: $(date -R)" "Build-Path: /build/paytools"; do
    copy "buildinfo-with-${field%%:*}"
    echo "$field" >>paytools_*.buildinfo
    resum
    fault "buildinfo-with-${field%%:*}" buildinfo
done

copy buildinfo-other-deb-hash
sed -i -E 's/^ [0-9a-f]{64} ([0-9]+ paytools_)/ '"$(printf '0%.0s' {1..64})"' \1/' paytools_*.buildinfo
resum
fault buildinfo-other-deb-hash buildinfo

copy buildinfo-without-cmake
sed -i '/^ cmake (= /d' paytools_*.buildinfo
resum
fault buildinfo-without-cmake buildinfo

# One release above the oldest C library the packages promise.
copy glibc-2.35
dpkg-deb -R paytools_*.deb unpacked
sed -i 's/^Depends: libc6 (>= [0-9.]*)/Depends: libc6 (>= 2.35)/' unpacked/DEBIAN/control
repack_deb paytools_*.deb "$epoch"
rehash_buildinfo && resum
fault glibc-2.35 dependencies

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
    repack_tarball "$archive" "$epoch"
    rm -rf program && resum
    fault dynamic-in-static-tarball programs
fi

if compgen -G "$release_dir/*.src.rpm" >/dev/null && [[ $arch == $(dpkg --print-architecture) ]]; then
    copy times-rpm-late
    rebuild_rpm $((epoch + 3600)) ''
    resum
    fault times-rpm-late times

    copy rpmlint-warning
    rebuild_rpm "$epoch" 's/^\(Summary: .*\)$/\1./'
    resum
    fault rpmlint-warning rpmlint

    copy rpm-without-manual-page
    rebuild_rpm "$epoch" '/^%{_mandir}\/man1\/greeter.1.gz$/d
        s|^DESTDIR=%{buildroot} cmake --install build$|&\nrm %{buildroot}%{_mandir}/man1/greeter.1.gz|'
    resum
    fault rpm-without-manual-page rpm-metadata
fi

if compgen -G "$release_dir/paytools-*-Linux-*.tar.gz" >/dev/null; then
    copy times-tarball-late
    archive=$(echo paytools-*-Linux-*.tar.gz)
    mkdir unpacked && tar -xzf "$archive" -C unpacked
    repack_tarball "$archive" $((epoch + 3600))
    resum
    fault times-tarball-late times

    copy tarball-without-manual-page
    mkdir unpacked && tar -xzf "$archive" -C unpacked
    rm unpacked/*/share/man/man1/themecue.1.gz
    repack_tarball "$archive" "$epoch"
    resum
    fault tarball-without-manual-page programs

    copy tarball-not-stripped
    mkdir unpacked && tar -xzf "$archive" -C unpacked
    objcopy --add-symbol paytools_probe=.text:0,global,function unpacked/*/bin/greeter
    repack_tarball "$archive" "$epoch"
    resum
    fault tarball-not-stripped debug
fi

failed=0
for entry in "${faults[@]}"; do
    read -r name check signed <<<"$entry"
    with_signer=()
    [[ -z $signed ]] || with_signer=(--signer "$signer")
    # A fault that brings its own keyring is checked with it.
    keyring=()
    [[ -d $work/$name.gnupg ]] && keyring=(env GNUPGHOME="$work/$name.gnupg")
    if "${keyring[@]}" "$packaging_dir/check-packages.sh" "${with_signer[@]}" "$work/$name" >"$work/$name.log" 2>&1; then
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
