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
# shellcheck source=packaging/lib.sh
source "$packaging_dir/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check-packages self-test: $*" >&2
    exit 1
}
"$packaging_dir/check-packages.sh" --signer "$signer" "$release_dir" >"$work/good.log" 2>&1 ||
    { cat "$work/good.log"; fail "the release given does not pass its checks"; }
[[ -f $release_dir/SHA256SUMS.asc ]] || fail "needs a signed release, to break its signatures"
original_gnupghome=${GNUPGHOME:-}
source_tarball=$(echo "$release_dir"/paytools-+([0-9.]).tar.gz)
epoch=$(dpkg-parsechangelog -l "$packaging_dir/debian/changelog" -S Timestamp)

# copy NAME: a copy of the release to break, unsigned (a re-signed copy would pass the
# signature check with any key).
copy() {
    cp -a "$release_dir" "$work/$1"
    rm -f "$work/$1"/*.asc
    cd "$work/$1"
}
# repack_tarball ARCHIVE: ./unpacked packed again as ARCHIVE.
repack_tarball() {
    tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$epoch" -C unpacked . | gzip -9 -n >"$1"
    rm -rf unpacked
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

copy sums-mismatch
echo >>paytools_*.buildinfo
fault sums-mismatch sums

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
resign_release .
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

# One release above the oldest C library the packages promise.
floor=$(sed -n 's/^glibc_floor=//p' "$packaging_dir/check-packages.sh")
above=${floor%.*}.$((${floor#*.} + 1))
copy "glibc-$above"
deb=$(release_file . 'paytools_*.deb')
change_deb "$deb" "$deb" sed -i "s/^Depends: libc6 (>= [0-9.]*)/Depends: libc6 (>= $above)/" DEBIAN/control
resign_release .
fault "glibc-$above" dependencies

# The .rpm and its debuginfo built again from the .src.rpm as a Debug build, whose debug
# information names the folder it was built in.
if is_native "$(dpkg-deb -f "$release_dir"/paytools_*.deb Architecture)"; then
    copy debuginfo-names-a-folder
    mkdir srpm
    (cd srpm && rpm2cpio ../*.src.rpm | cpio -idm --quiet)
    sed -i 's/-DCMAKE_BUILD_TYPE=None/-DCMAKE_BUILD_TYPE=Debug/' srpm/paytools.spec
    rm -f -- !(*.src).rpm
    SOURCE_DATE_EPOCH=$epoch rpmbuild -bb --nodeps --nocheck --define "_topdir $PWD/rpmbuild" \
        --define "_sourcedir $PWD/srpm" --define "_rpmdir $PWD" \
        --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
        srpm/paytools.spec >rpmbuild.log 2>&1 || { cat rpmbuild.log; fail "cannot rebuild the .rpm"; }
    rm -rf srpm rpmbuild rpmbuild.log && resign_release .
    fault debuginfo-names-a-folder debuginfo
fi

if compgen -G "$release_dir/paytools-*-Linux-*.tar.gz" >/dev/null; then
    copy tarball-without-manual-page
    archive=$(echo paytools-*-Linux-*.tar.gz)
    mkdir unpacked && tar -xzf "$archive" -C unpacked
    rm unpacked/*/share/man/man1/themecue.1.gz
    repack_tarball "$archive"
    resign_release .
    fault tarball-without-manual-page tarball

    copy dynamic-in-static-tarball
    mkdir unpacked program
    tar -xzf "$archive" -C unpacked
    dpkg-deb -x paytools_*.deb program
    cp program/usr/bin/* unpacked/*/bin/
    repack_tarball "$archive"
    rm -rf program && resign_release .
    fault dynamic-in-static-tarball tarball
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
