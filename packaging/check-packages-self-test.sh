#!/usr/bin/env bash
# Shows that each check of check-packages.sh can fail: makes broken copies of a good, signed
# release, each with one fault that only one check can refuse, and requires check-packages.sh
# to refuse each copy with that check's own message, saying why, and to pass a copy signed by a
# valid subkey. Run as
#   packaging/check-packages.sh --self-test --signer FINGERPRINT RELEASE_DIR
set -euo pipefail
shopt -s extglob nullglob inherit_errexit

[[ ${1:-} == --signer && $# == 3 ]] ||
    { echo "usage: packaging/check-packages.sh --self-test --signer FINGERPRINT RELEASE_DIR" >&2; exit 2; }
signer=${2^^}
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
# One release above the oldest C library the packages promise, read from check-packages.sh: a
# floor that is not a version there would raise Depends to a meaningless one (.1 for none).
floor=$(sed -n 's/^glibc_floor=//p' "$packaging_dir/check-packages.sh")
[[ $floor =~ ^[0-9]+\.[0-9]+$ ]] ||
    fail "check-packages.sh has no line glibc_floor=DIGITS.DIGITS to read the floor from (read: '$floor')"
above=${floor%.*}.$((${floor#*.} + 1))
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

# key_gpg ARGUMENT...: gpg in batch mode, what it says shown only when it fails.
key_gpg() {
    gpg --batch "$@" >"$work/gpg.log" 2>&1 || { cat "$work/gpg.log" >&2; fail "gpg ${*@Q} failed"; }
}

faults=()
# fault NAME CHECK SIGNER PATTERN: the copy in $work/NAME, checked with --signer SIGNER (none
# for -), must be refused by CHECK with a message that matches PATTERN (grep -E); for CHECK -,
# it must pass every check.
fault() {
    faults+=("$1 $2 $3 $4")
}

copy sums-missing-line
sed -i '/paytools-dbgsym_/d' SHA256SUMS
fault sums-missing-line sums - "SHA256SUMS does not list exactly the artefacts"

copy sums-mismatch
echo >>paytools_*.buildinfo
fault sums-mismatch sums - "the artefacts do not match SHA256SUMS"

copy signature-reordered
cp "$release_dir"/*.asc .
sort -r -k 2 SHA256SUMS -o SHA256SUMS
fault signature-reordered signatures "$signer" "SHA256SUMS.asc: a bad signature"

copy signature-missing
cp "$release_dir/SHA256SUMS.asc" .
fault signature-missing signatures "$signer" "no signature of paytools-[0-9.]+\.tar\.gz"

copy unsigned-with-signer
fault unsigned-with-signer signatures "$signer" "no signature of SHA256SUMS"

# A buildinfo altered, SHA256SUMS rewritten and both signatures made again with another key,
# which the keyring holds beside the signer's.
copy signed-by-another-key
sed -i 's/^Source: paytools$/Source: paytools-altered/' paytools_*.buildinfo
resign_release .
export GNUPGHOME=$work/signed-by-another-key.gnupg
mkdir -m 700 "$GNUPGHOME"
GNUPGHOME=${original_gnupghome:-$HOME/.gnupg} gpg --batch --export "$signer" | gpg --batch --quiet --import
key_gpg --passphrase '' --quick-generate-key "Mallory <mallory@example.org>" ed25519 sign 1d
for file in SHA256SUMS "${source_tarball##*/}"; do
    gpg --batch --quiet --local-user mallory@example.org --armor --detach-sign --output "$file.asc" "$file"
done
fault signed-by-another-key signatures "$signer" "SHA256SUMS.asc: signed by [0-9A-F]+, which is not a key of $signer"

# The release as it is, signed by subkeys of a key that only certifies. gpgv accepts a
# signature by a subkey that has since expired or been revoked; check-packages must refuse it,
# and pass the same release signed by a valid subkey. The key and a subkey valid for a day are
# made ten days ago (gpg --faked-system-time), the subkey signing then; a second subkey signs
# now and is then revoked; a third signs the copy that must pass.
export GNUPGHOME=$work/subkeys.gnupg
mkdir -m 700 "$GNUPGHOME"
past=$(($(date +%s) - 10 * 86400))
key_gpg --faked-system-time "$past" --passphrase '' --quick-generate-key "Subkeys <subkeys@example.org>" ed25519 cert 1y
key=$(fingerprint_of subkeys@example.org)
# The fingerprint of the newest subkey of the key.
newest_subkey() {
    gpg --batch --with-colons --list-keys "$key" |
        awk -F : '$1 == "sub" { in_sub = 1; next } in_sub && $1 == "fpr" { newest = $10; in_sub = 0 } END { print newest }'
}
# signed_copy NAME SUBKEY [GPG_OPTION...]: the copy NAME, its SHA256SUMS and source tarball
# signed by SUBKEY, checked with this keyring.
signed_copy() {
    copy "$1"
    for file in SHA256SUMS "${source_tarball##*/}"; do
        key_gpg "${@:3}" --local-user "$2!" --armor --detach-sign --output "$file.asc" "$file"
    done
    ln -s subkeys.gnupg "$work/$1.gnupg"
}
key_gpg --faked-system-time "$past" --passphrase '' --quick-add-key "$key" ed25519 sign 1d
signed_copy signed-by-expired-subkey "$(newest_subkey)" --faked-system-time "$((past + 60))"
fault signed-by-expired-subkey signatures "$key" "signed by [0-9A-F]+, a key of $key that expired on [0-9]{4}-[0-9]{2}-[0-9]{2}"
key_gpg --passphrase '' --quick-add-key "$key" ed25519 sign 1y
revoked=$(newest_subkey)
signed_copy signed-by-revoked-subkey "$revoked"
printf '%s\n' "key $revoked" revkey y 0 '' y save | key_gpg --yes --command-fd 0 --edit-key "$key"
fault signed-by-revoked-subkey signatures "$key" "signed by a revoked subkey [0-9A-F]+ of $key"
key_gpg --passphrase '' --quick-add-key "$key" ed25519 sign 1y
signed_copy signed-by-valid-subkey "$(newest_subkey)"
fault signed-by-valid-subkey - "$key" ''
export GNUPGHOME=$original_gnupghome
[[ -n $GNUPGHOME ]] || unset GNUPGHOME

copy "glibc-$above"
deb=$(release_file . 'paytools_*.deb')
change_deb "$deb" "$deb" sed -i "s/^Depends: libc6 (>= [0-9.]*)/Depends: libc6 (>= $above)/" DEBIAN/control
resign_release .
fault "glibc-$above" dependencies - "needs glibc $above, newer than the oldest the packages promise"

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
    fault debuginfo-names-a-folder debuginfo - "gdb does not find main of paycalc in \./paycalc/main\.cpp"
fi

if compgen -G "$release_dir/paytools-*-Linux-*.tar.gz" >/dev/null; then
    copy tarball-without-manual-page
    archive=$(echo paytools-*-Linux-*.tar.gz)
    mkdir unpacked && tar -xzf "$archive" -C unpacked
    rm unpacked/*/share/man/man1/themecue.1.gz
    repack_tarball "$archive"
    resign_release .
    fault tarball-without-manual-page tarball - "the tarball has no share/man/man1/themecue\.1\.gz"

    copy dynamic-in-static-tarball
    mkdir unpacked program
    tar -xzf "$archive" -C unpacked
    dpkg-deb -x paytools_*.deb program
    cp program/usr/bin/* unpacked/*/bin/
    repack_tarball "$archive"
    rm -rf program && resign_release .
    fault dynamic-in-static-tarball tarball - "the static programs' standard runs"
fi

failed=0 refused=0
for entry in "${faults[@]}"; do
    read -r name check signer_of pattern <<<"$entry"
    command=("$packaging_dir/check-packages.sh")
    [[ $signer_of == - ]] || command+=(--signer "$signer_of")
    command+=("$work/$name")
    # A fault that brings its own keyring is checked with it.
    [[ ! -d $work/$name.gnupg ]] || command=(env GNUPGHOME="$work/$name.gnupg" "${command[@]}")
    log=$work/$name.log
    if [[ $check == - ]]; then
        if "${command[@]}" >"$log" 2>&1 && [[ $(tail -n 1 "$log") == "check-packages: every check passed for "* ]]; then
            echo "$name: passed every check"
        else
            tail -n 20 "$log"
            echo "self-test: $name: refused; it should pass every check" >&2
            failed=1
        fi
        continue
    fi
    # must_refuse shows the log and says what is wrong when the refusal is not [CHECK]'s, for
    # that reason; the first check to refuse must be CHECK.
    if ! said=$(must_refuse "$log" "^check-packages: \[$check\] .*($pattern)" "${command[@]}"); then
        echo "self-test: $name: not refused by [$check] with a message matching /$pattern/" >&2
        failed=1
    elif first=$(grep -m 1 '^check-packages: \[' "$log") && [[ $said != "refused: $first" ]]; then
        echo "self-test: $name: refused first by another check: $first" >&2
        failed=1
    else
        echo "$name: $said"
        refused=$((refused + 1))
    fi
done
((failed == 0)) || exit 1
echo "check-packages self-test: each of $refused broken releases refused by its own check, saying why; the good ones passed"
