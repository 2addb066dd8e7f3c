#!/usr/bin/env bash
# Publishes signed releases into a package repository that a web server serves as it stands at
# URL, made the first time; with no RELEASE_DIR it signs the repository again, changing no
# package but for the keys (the keyring package, and the .rpms once another key signs):
#   packaging/repository.sh --sign KEY [--trust KEY]... --url URL [--allow-http] REPO_DIR [RELEASE_DIR...]
# Each RELEASE_DIR (packaging/release.sh --sign KEY) must be signed by KEY (by a subkey of it
# that is neither expired nor revoked, as apt requires of the repository), and hold nothing
# that its SHA256SUMS does not list but the signatures. --trust names a key that users' apt
# should accept too: the next key, before the repository is signed by it. REPO_DIR is a
# symbolic link to the folder of its last run, beside it; it gets:
#   debian/         an apt repository made by apt-ftparchive: suite stable, component main,
#                   every version of the .debs of the released architectures, the source
#                   packages and paytools-archive-keyring; InRelease and Release.gpg signed by
#                   KEY, valid for 14 days
#   rpm/BASEARCH/   per CPU, as dnf names it, a dnf repository made by createrepo_c: the .rpms,
#                   debuginfo too, each signed by KEY with rpmsign, and repomd.xml.asc
#   paytools-archive-keyring.pgp, RPM-GPG-KEY-paytools   KEY and every --trust key, binary and
#                   armoured (rpm's without revoked subkeys, which it cannot import): what a
#                   user puts in /usr/share/keyrings/ and /etc/pki/rpm-gpg/
#   paytools.sources, paytools.repo   what a user puts in /etc/apt/sources.list.d/ or
#                   /etc/yum.repos.d/: the repository at URL, checked against those files
#   keyring/changelog   the keyring package's history, which its next version continues
#   keyring/signer      the fingerprint of KEY: a key of the keyring that is neither it nor
#                   named with --trust is refused, so that a run cannot drop the next key
# On any error (a release not signed by KEY or holding an unlisted file, a package published
# again with other bytes for the same version, a missing tool) it says why and leaves REPO_DIR
# as it was. A run builds the next folder beside REPO_DIR and switches the link with one
# rename, holding a lock beside it: killed at any moment, REPO_DIR is the whole old or the
# whole new repository, and the next run removes what the killed one left.
set -euo pipefail
shopt -s inherit_errexit nullglob
umask 022 # served as it stands: readable by the web server's user

usage() {
    echo "usage: packaging/repository.sh --sign KEY [--trust KEY]... --url URL [--allow-http] REPO_DIR [RELEASE_DIR...]" >&2
    exit 2
}
key='' url='' allow_http=no trust=()
while (($# > 0)); do
    case $1 in
    --sign) key=${2:-} ;;
    --trust) trust+=("${2:-}") ;;
    --url) url=${2:-} ;;
    --allow-http) allow_http=yes && shift && continue ;;
    --*) usage ;;
    *) break ;;
    esac
    [[ -n ${2:-} ]] || usage
    shift 2
done
if [[ -z $key || -z $url ]] || (($# < 1)); then usage; fi
here=$(realpath "$(dirname "$0")")
# shellcheck source=packaging/lib.sh
source "$here/lib.sh"
need apt-utils apt-ftparchive
need createrepo-c createrepo_c
need rpm rpmsign rpmkeys
need rpmlint rpmlint
need gnupg gpg gpgconf
need gpgv gpgv
need util-linux flock
report_missing
die() { echo "repository: $*" >&2; exit 1; }

# apt and dnf check signatures, but the user's first download of the key and of the files that
# name it can only be trusted over https.
case $url in
https://?*) ;;
http://?*) [[ $allow_http == yes ]] || die "$url: an http:// URL is taken only with --allow-http" ;;
*) die "$url: not an https:// URL" ;;
esac
url=${url%/}

# The Release is valid this long after each run: a mirror or a man in the middle cannot serve
# an old snapshot for longer. The maintainer signs it again well within it (docs/releasing.md).
valid_days=14
# The released architectures: Debian's and dnf's name of each.
declare -A basearch_of=()
released=()
rows=$(architectures ci release debian rpm dnf)
while read -r debian rpm_cpu dnf; do
    released+=("$debian")
    basearch_of[$rpm_cpu]=$dnf
done <<<"$rows"
maintainer=$(sed -n 's/^Maintainer: //p' "$here/debian/control")
homepage=$(sed -n 's/^Homepage: //p' "$here/debian/control")

repo=$(realpath -m "$(dirname "$1")")/$(basename "$1") # the link itself, not where it points
shift
releases=()
for release in "$@"; do
    [[ -d $release ]] || die "$release: no such release folder"
    releases+=("$(realpath "$release")")
done
parent=$(dirname "$repo") name=$(basename "$repo")
[[ ! -e $repo || -L $repo ]] ||
    die "$repo is a folder, not the link to a generation that this script makes: move it away first"

fingerprint=$(fingerprint_of "$key") || die "gpg has no key $key"
keys=("$fingerprint")
for trusted in "${trust[@]}"; do
    trusted=$(fingerprint_of "$trusted") || die "gpg has no key $trusted"
    keys+=("$trusted")
done
mapfile -t keys < <(printf '%s\n' "${keys[@]}" | sort -u)

# One run at a time. gpg's agent outlives the run: started before the lock is taken, it does
# not inherit it.
gpgconf --launch gpg-agent
mkdir -p "$parent"
exec {lock}>"$parent/.$name.lock"
if ! flock --nonblock "$lock"; then
    echo "repository: another run is publishing $repo; waiting for it" >&2
    flock "$lock"
fi
# What a killed run left: every generation but the one REPO_DIR links to.
current=$(readlink "$repo" || true)
for stale in "$parent/.$name.gen."* "$parent/.$name.link"; do
    [[ $(basename "$stale") == "$current" ]] || rm -rf "$stale"
done
# A key that the users' keyring holds beside the one that signs is the next key: a run that
# left it out before it signs would take it from every user's keyring again.
if [[ -n $current && -e $parent/$current/keyring/signer ]]; then
    signing=$(<"$parent/$current/keyring/signer")
    held=$(gpg --batch --show-keys --with-colons "$parent/$current/paytools-archive-keyring.pgp" |
        awk -F : '$1 == "pub" { primary = 1 } $1 == "sub" { primary = 0 } $1 == "fpr" && primary { print $10 }')
    for trusted in $held; do
        [[ $trusted == "$signing" || " ${keys[*]} " == *" $trusted "* ]] ||
            die "$trusted is the next key in the users' keyring: name it with --trust in every run until it signs"
    done
fi
next=$(mktemp -d "$parent/.$name.gen.XXXXXX")
chmod 0755 "$next"
trap 'rm -rf "$next"' EXIT
scratch=$next/.scratch
mkdir "$scratch"

# --- Each release checked on a copy that nobody else writes to, and only that copy is read
# from here on: SHA256SUMS signed by KEY alone, every file it lists matching it, nothing else.
verified=()
for release in "${releases[@]}"; do
    copy=$scratch/release-${#verified[@]}
    mkdir "$copy"
    for file in SHA256SUMS SHA256SUMS.asc; do
        [[ -f $release/$file ]] || die "$release: no $file"
        cp "$release/$file" "$copy/"
    done
    verify_signature "$fingerprint" "$copy/SHA256SUMS.asc" "$copy/SHA256SUMS" ||
        die "$release: SHA256SUMS has no valid signature by $key"
    mapfile -t listed < <(sed -n 's/^[0-9a-f]\{64\}  \([A-Za-z0-9][A-Za-z0-9._+~-]*\)$/\1/p' "$copy/SHA256SUMS")
    [[ ${#listed[@]} == $(wc -l <"$copy/SHA256SUMS") ]] ||
        die "$release: SHA256SUMS has a line that is not a checksum and a plain file name"
    declare -A is_listed=()
    for file in "${listed[@]}"; do is_listed[$file]=yes; done
    while IFS= read -r -d '' file; do
        if [[ -z ${is_listed[$file]:-} ]]; then
            case $file in
            SHA256SUMS | SHA256SUMS.asc) continue ;;
            *.asc) [[ -z ${is_listed[${file%.asc}]:-} ]] || continue ;; # a listed file's signature
            esac
            die "$release: $file is not listed in SHA256SUMS: a release holds nothing that it did not sign; the repository is left as it was"
        fi
        [[ -f $release/$file && ! -L $release/$file ]] || die "$release: $file is not a plain file"
        cp "$release/$file" "$copy/"
    done < <(find "$release" -mindepth 1 -maxdepth 1 -printf '%P\0')
    unset is_listed
    (cd "$copy" && sha256sum --strict --quiet --check SHA256SUMS) ||
        die "$release: its files do not match its SHA256SUMS"
    verified+=("$copy")
done

# --- The next generation starts as the current one, its packages linked, not copied: no file
# of a generation is written to once it is there, every index is made anew.
if [[ -n $current ]]; then
    cp -al "$parent/$current/." "$next/"
    rm -rf "$next/debian/dists" "$next"/rpm/*/repodata
fi
pool=$next/debian/pool/main
mkdir -p "$pool" "$next/rpm" "$next/keyring"
# A file of a version published already must be the same bytes.
publish() { # FILE FOLDER
    local published=$2/${1##*/}
    if [[ -e $published ]]; then
        cmp -s "$1" "$published" || die "${1##*/} is published already, with other bytes"
    else
        cp "$1" "$published"
    fi
}
added_rpms=()
for copy in "${verified[@]}"; do
    for deb in "$copy"/*.deb; do
        arch=$(dpkg-deb -f "$deb" Architecture)
        [[ " ${released[*]} all " == *" $arch "* ]] || die "${deb##*/}: $arch is not a released architecture"
        publish "$deb" "$pool"
    done
    for dsc in "$copy"/*.dsc; do
        publish "$dsc" "$pool"
        mapfile -t sources < <(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* //p' "$dsc")
        for file in "${sources[@]}"; do
            [[ -e $copy/$file ]] || die "${dsc##*/} names $file, which its release does not hold"
            publish "$copy/$file" "$pool"
        done
    done
    for rpm in "$copy"/*.rpm; do
        [[ $rpm != *.src.rpm ]] || continue
        cpu=$(rpm -qp --nosignature --qf '%{ARCH}' "$rpm")
        [[ -n ${basearch_of[$cpu]:-} ]] || die "${rpm##*/}: $cpu is not the CPU of a released architecture"
        mkdir -p "$next/rpm/${basearch_of[$cpu]}"
        published=$next/rpm/${basearch_of[$cpu]}/${rpm##*/}
        # Each signature differs, but the package's own header, which holds the digest of its
        # contents, must not.
        if [[ -e $published ]]; then
            [[ $(rpm -qp --nosignature --qf '%{SHA256HEADER}' "$published") == $(rpm -qp --nosignature --qf '%{SHA256HEADER}' "$rpm") ]] ||
                die "${rpm##*/} is published already, with other contents"
        else
            cp "$rpm" "$published"
            added_rpms+=("$published")
        fi
    done
done

# --- The keys users trust: KEY and every --trust key. The keyring package gets a new version
# whenever they change, so that apt upgrade brings users the next key before it signs.
keyring=$scratch/paytools-archive-keyring.pgp
for trusted in "${keys[@]}"; do gpg --batch --export --export-options export-minimal "$trusted"; done >"$keyring"
if ! cmp -s "$keyring" "$next/paytools-archive-keyring.pgp" || [[ ! -e $next/keyring/changelog ]]; then
    version=1
    [[ ! -e $next/keyring/changelog ]] ||
        version=$(($(sed -n '1s/^paytools-archive-keyring (\([0-9]*\)).*/\1/p' "$next/keyring/changelog") + 1))
    {
        printf 'paytools-archive-keyring (%s) stable; urgency=medium\n\n' "$version"
        printf '  * The keys that apt accepts for the repository:\n'
        printf '    %s\n' "${keys[@]}"
        printf '\n -- %s  %s\n\n' "$maintainer" "$(date -R -u)"
        [[ ! -e $next/keyring/changelog ]] || cat "$next/keyring/changelog"
    } >"$scratch/changelog"
    rm -f "$next/keyring/changelog" "$next/paytools-archive-keyring.pgp" "$next/RPM-GPG-KEY-paytools"
    cp "$scratch/changelog" "$next/keyring/changelog"
    cp "$keyring" "$next/paytools-archive-keyring.pgp"
    tree=$scratch/keyring-package
    doc=$tree/usr/share/doc/paytools-archive-keyring
    mkdir -p "$tree/DEBIAN" "$tree/usr/share/keyrings" "$doc"
    cp "$keyring" "$tree/usr/share/keyrings/"
    cp "$here/debian/copyright" "$doc/copyright"
    gzip -9 -n -c "$scratch/changelog" >"$doc/changelog.gz"
    cat >"$tree/DEBIAN/control" <<EOF
Package: paytools-archive-keyring
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $(du -k -s --apparent-size "$tree/usr" | cut -f 1)
Section: misc
Priority: optional
Multi-Arch: foreign
Homepage: $homepage
Description: OpenPGP keys of the paytools package repository
 The keys that the paytools apt repository is signed with, as the keyring
 that its sources entry names in Signed-By. A new version follows each change
 of key, so that apt accepts the next key before the repository is signed by
 it.
EOF
    (cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
    chmod -R u=rwX,go=rX "$tree"
    SOURCE_DATE_EPOCH=$(date +%s) dpkg-deb --root-owner-group -Zxz -b "$tree" \
        "$pool/paytools-archive-keyring_${version}_all.deb" >/dev/null
    echo "repository: paytools-archive-keyring $version: ${keys[*]}"
fi
# rpm (4.18) refuses to import a key that has a revoked subkey, and checks no revocation: it
# gets the keys without their revoked subkeys. apt's keyring keeps them, so that apt refuses
# what a revoked subkey signed.
rpm_keys() { gpg --batch --armor --export --export-options export-minimal --export-filter 'drop-subkey=revoked -t' "$@"; }
[[ -e $next/RPM-GPG-KEY-paytools ]] || rpm_keys "${keys[@]}" >"$next/RPM-GPG-KEY-paytools"

echo "$fingerprint" >"$scratch/signer"
cmp -s "$scratch/signer" "$next/keyring/signer" || { rm -f "$next/keyring/signer" && cp "$scratch/signer" "$next/keyring/signer"; }

# --- apt: every version in the pool stays in the indexes, so that users can go back.
(
    cd "$next/debian"
    for arch in "${released[@]}"; do
        mkdir -p "dists/stable/main/binary-$arch"
        apt-ftparchive -qq --arch "$arch" packages pool/main >"dists/stable/main/binary-$arch/Packages"
        gzip -9 -n -k "dists/stable/main/binary-$arch/Packages"
    done
    mkdir -p dists/stable/main/source
    apt-ftparchive -qq sources pool/main >dists/stable/main/source/Sources
    gzip -9 -n -k dists/stable/main/source/Sources
    apt-ftparchive \
        -o APT::FTPArchive::Release::Origin=paytools -o APT::FTPArchive::Release::Label=paytools \
        -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=stable \
        -o APT::FTPArchive::Release::Architectures="${released[*]} source" \
        -o APT::FTPArchive::Release::Components=main \
        -o APT::FTPArchive::Release::Description="paytools, from its developers" \
        -o APT::FTPArchive::Release::ValidTime=$((valid_days * 86400)) \
        release dists/stable >"$scratch/Release"
    mv "$scratch/Release" dists/stable/Release
    gpg --batch --local-user "$fingerprint" --digest-algo SHA512 --clearsign \
        --output dists/stable/InRelease dists/stable/Release
    gpg --batch --local-user "$fingerprint" --digest-algo SHA512 --armor --detach-sign \
        --output dists/stable/Release.gpg dists/stable/Release
)

# --- dnf: every .rpm signed by KEY (after a change of key, the older ones again), linted as
# signed, one repository per CPU.
rpm_keys "$fingerprint" >"$scratch/key.asc"
rpmkeys --dbpath "$scratch/rpmdb" --import "$scratch/key.asc"
signed_by_key() { rpmkeys --dbpath "$scratch/rpmdb" --define '_pkgverify_level signature' -K "$1" >/dev/null 2>&1; }
sign_rpm() { # its log only when it fails: it always warns that standard input is no terminal
    rpmsign --addsign --define "_gpg_name $fingerprint" --define "__gpg $(command -v gpg)" "$1" \
        >"$scratch/rpmsign.log" 2>&1 || { cat "$scratch/rpmsign.log" >&2; die "${1##*/}: rpmsign failed"; }
}
declare -A linted=()
for rpm in "${added_rpms[@]}"; do linted[$rpm]=yes; done
for rpm in "$next"/rpm/*/*.rpm; do
    signed_by_key "$rpm" && continue
    # A link to the current generation's file is replaced by a copy, which is what is signed.
    [[ -n ${linted[$rpm]:-} ]] || { cp "$rpm" "$rpm.new" && mv "$rpm.new" "$rpm"; }
    sign_rpm "$rpm"
    linted[$rpm]=yes
done
if ((${#linted[@]} > 0)); then
    # rpmlint checks each signature with rpm -K, against an rpm database that holds KEY alone.
    echo "%_dbpath $scratch/rpmdb" >"$scratch/.rpmmacros"
    HOME=$scratch rpmlint --strict -c "$here/rpmlint.toml" "${!linted[@]}"
fi
for folder in "$next"/rpm/*/; do
    createrepo_c --quiet "$folder"
    gpg --batch --local-user "$fingerprint" --armor --detach-sign \
        --output "$folder/repodata/repomd.xml.asc" "$folder/repodata/repomd.xml"
done

# --- For users: the two files that point apt and dnf at URL and at the keys they installed.
rm -f "$next/paytools.sources" "$next/paytools.repo"
cat >"$next/paytools.sources" <<EOF
Types: deb
URIs: $url/debian
Suites: stable
Components: main
Signed-By: /usr/share/keyrings/paytools-archive-keyring.pgp
EOF
cat >"$next/paytools.repo" <<EOF
[paytools]
name=paytools
baseurl=$url/rpm/\$basearch
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-paytools
EOF

# --- The switch: a new link renamed over REPO_DIR, once the generation is on disk.
rm -rf "$scratch"
sync --file-system "$next"
ln -s "$(basename "$next")" "$parent/.$name.link"
mv -T "$parent/.$name.link" "$repo"
trap - EXIT
[[ -z $current ]] || rm -rf "${parent:?}/$current"
echo "repository: $repo, for $url, signed by $fingerprint, valid for $valid_days days"
