#!/usr/bin/env bash
# Publishes signed releases into a package repository that a web server serves as it stands at
# URL, made the first time; with no RELEASE_DIR it signs the repository again, changing no
# package but for the keys (the keyring package, and the .rpms once another key signs):
#   packaging/repository.sh --sign FINGERPRINT [--trust FINGERPRINT]... --url URL [--allow-http] REPO_DIR [RELEASE_DIR...]
# Keys are named by their primary key's full fingerprint, and must be neither revoked nor
# expired, nor expire before the Release's Valid-Until. Each RELEASE_DIR (packaging/release.sh
# --sign KEY, or any of a release's files with a SHA256SUMS of just those) must be signed by
# the --sign key (by it or a subkey of it, neither expired nor revoked, as apt requires of the
# repository), and hold nothing that its SHA256SUMS does not list but the signatures; it
# publishes only the project's own packages, each under the file name its own fields give.
# --trust names a key that users' apt should accept too: the next key, before the repository
# is signed by it; a --sign key that the published keyring does not hold yet is refused but on
# a repository's first run. REPO_DIR is a symbolic link to the folder of its last run, beside
# it; it gets:
#   debian/         an apt repository made by apt-ftparchive: suite stable, component main,
#                   every version of the .debs of the released architectures, the source
#                   packages and paytools-archive-keyring; InRelease and Release.gpg signed by
#                   the key, valid for 14 days; its indexes also by their hash (by-hash/), the
#                   previous run's too, so that a client that read the previous InRelease
#                   while the link switched still finds what it names
#   rpm/BASEARCH/   per CPU, as dnf names it, a dnf repository made by createrepo_c: the .rpms,
#                   debuginfo too, each signed by the key with rpmsign, and repomd.xml.asc;
#                   repodata/ keeps the previous run's metadata files beside the new ones
#   paytools-archive-keyring.pgp, RPM-GPG-KEY-paytools   the --sign and every --trust key,
#                   binary and armoured (rpm's without revoked subkeys, which it cannot
#                   import): what a user puts in /usr/share/keyrings/ and /etc/pki/rpm-gpg/
#   paytools.sources, paytools.repo   the repository at URL, checked against those files, as
#                   README's steps write them
#   keyring/changelog   the keyring package's history, which its next version continues
#   keyring/signer      the fingerprint of the key that signed: a key of the keyring that is
#                   neither it nor named with --sign or --trust is refused, so that a run
#                   cannot drop the next key
#   keyring/manifest, keyring/manifest.asc   every other file of the folder and its SHA-256,
#                   signed: the next run builds on nothing else, and refuses a file it lacks
# On any error (a release not signed by the key or holding an unlisted file, a package of
# another project or under another name, a package published again with other bytes for the
# same version, a file on disk that no signed manifest lists, a missing tool) it says why and
# leaves REPO_DIR as it was. A run builds the next folder beside REPO_DIR and switches the link
# with one rename, holding a lock beside it: stopped or killed at any moment, REPO_DIR is the
# whole old or the whole new repository, and the next run removes what the stopped one left.
set -euo pipefail
shopt -s inherit_errexit nullglob
umask 022 # served as it stands: readable by the web server's user

usage() {
    echo "usage: packaging/repository.sh --sign FINGERPRINT [--trust FINGERPRINT]... --url URL [--allow-http] REPO_DIR [RELEASE_DIR...]" >&2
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

# apt and dnf check signatures, and README's steps the keys' fingerprints; https keeps the
# downloads private and whole on their way all the same. The URL goes into files that apt and
# dnf read line by line: a host, an optional port and a path, nothing that could start another
# line or field.
url_form='^(https?)://([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?(/[A-Za-z0-9._~%+-]+)*/?$'
[[ $url =~ $url_form ]] ||
    die "$(printf '%q' "$url"): not a URL of a host, an optional port and a path"
[[ ${BASH_REMATCH[1]} == https || $allow_http == yes ]] || die "$url: an http:// URL is taken only with --allow-http"
url=${url%/}

# The Release is valid this long after each run: a mirror or a man in the middle cannot serve
# an old snapshot for longer. The maintainer signs it again well within it (docs/releasing.md).
valid_days=14
# How long a run waits for another to finish: the weekly re-sign must not wait for ever.
lock_wait=600
# The Release's clock starts when it is written, after the wait for the lock and the run's own
# work: a key must outlive it by those too, an hour allowed for the work.
valid_until=$(($(date +%s) + valid_days * 86400 + lock_wait + 3600))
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
# The project's own packages: Debian's binary packages and their debug symbols, rpm's package
# and its debuginfo. The keyring package is this script's alone.
keyring_package=paytools-archive-keyring
own_debs=() own_rpms=()
while read -r package; do own_debs+=("$package" "$package-dbgsym"); done < <(sed -n 's/^Package: //p' "$here/debian/control")
while read -r package; do own_rpms+=("$package" "$package-debuginfo"); done < <(sed -n 's/^Name: *//p' "$here/paytools.spec.in")
((${#own_debs[@]} > 0 && ${#own_rpms[@]} > 0)) || die "no package names in debian/control or paytools.spec.in"
is_one_of() { [[ " ${*:2} " == *" $1 "* ]]; } # WORD LIST...

# --- The keys: full fingerprints of primary keys, usable until the Release expires.
gpg_date() { date -u -d "@$1" +%F; }
check_key() { # FINGERPRINT ROLE: fails saying why the key cannot be ROLE
    local fingerprint=${1^^} role=$2 listing
    [[ $1 =~ ^[0-9A-Fa-f]{40}$ ]] || die "$role: $(printf '%q' "$1") is not a key's full fingerprint (40 hex digits)"
    listing=$(gpg --batch --with-colons --fixed-list-mode --list-keys "$fingerprint" 2>/dev/null) ||
        die "$role: gpg has no key $fingerprint"
    awk -F : -v fpr="$fingerprint" '$1 == "pub" { primary = 1; next } $1 == "sub" { primary = 0 }
        $1 == "fpr" && primary && $10 == fpr { found = 1 } END { exit !found }' <<<"$listing" ||
        die "$role: $fingerprint is not the fingerprint of a primary key of gpg's"
    # pub's validity and expiry.
    read -r validity expiry < <(awk -F : '$1 == "pub" { print ($2 == "" ? "-" : $2), ($7 == "" ? 0 : $7); exit }' <<<"$listing")
    [[ $validity != r ]] || die "$role: $fingerprint is revoked"
    [[ $validity != e ]] || die "$role: $fingerprint expired on $(gpg_date "$expiry")"
    ((expiry == 0 || expiry > valid_until)) ||
        die "$role: $fingerprint expires on $(gpg_date "$expiry"), before the Release would be valid until $(gpg_date "$valid_until")"
    # gpg signs with the newest signing key that is neither expired nor revoked: each must last.
    [[ $role == --sign ]] || return 0
    signing_keys=$(awk -F : '($1 == "pub" || $1 == "sub") && $12 ~ /s/ && $2 !~ /[eird]/ { print $5, ($7 == "" ? 0 : $7) }' <<<"$listing")
    [[ -n $signing_keys ]] || die "$role: $fingerprint has no signing key that is neither expired nor revoked"
    while read -r signing_key expiry; do
        ((expiry == 0 || expiry > valid_until)) ||
            die "$role: $fingerprint's signing key $signing_key expires on $(gpg_date "$expiry"), before the Release would be valid until $(gpg_date "$valid_until")"
    done <<<"$signing_keys"
}
check_key "$key" --sign
fingerprint=${key^^}
keys=("$fingerprint")
for trusted in "${trust[@]}"; do
    check_key "$trusted" --trust
    keys+=("${trusted^^}")
done
mapfile -t keys < <(printf '%s\n' "${keys[@]}" | sort -u)

# --- REPO_DIR: absent, or the link to a generation of its own beside it, written by a run.
parent=$(realpath -m "$(dirname "$1")") name=$(basename "$1")
repo=$parent/$name # the link itself, not where it points
shift
releases=()
for release in "$@"; do
    [[ -d $release ]] || die "$release: no such release folder"
    releases+=("$(realpath "$release")")
done
# One run at a time, waiting a while for another. gpg's agent outlives the run: started before
# the lock is taken, it does not inherit it.
gpgconf --launch gpg-agent
mkdir -p "$parent"
lock_file=$parent/.$name.lock
exec {lock}<>"$lock_file"
if ! flock --nonblock "$lock"; then
    echo "repository: another run is publishing $repo ($(cat "$lock_file")); waiting up to $((lock_wait / 60)) minutes" >&2
    flock --timeout "$lock_wait" "$lock" ||
        die "$repo: gave up after $((lock_wait / 60)) minutes waiting for the run that holds $lock_file ($(cat "$lock_file"))"
fi
echo "pid $$, since $(date -u +%FT%TZ)" >"$lock_file"
current='' generation=''
if [[ -L $repo ]]; then
    current=$(readlink "$repo")
    generation=$parent/$current
    [[ $current =~ ^\.$name\.gen\.[A-Za-z0-9]{6}$ && -d $generation && ! -L $generation ]] ||
        die "$repo links to $current, not to a generation of its own beside it: leaving it and all beside it as they are"
elif [[ -e $repo ]]; then
    die "$repo is not the link to a generation that this script makes: move it away first"
fi

# --- The current generation: nothing in it but what its signed manifest lists, as it lists it.
signing=
if [[ -n $current ]]; then
    [[ -f $generation/keyring/manifest && -f $generation/keyring/signer ]] ||
        die "$repo: no signed manifest in $current: refusing to build on what no run vouched for"
    signing=$(<"$generation/keyring/signer")
    [[ $signing =~ ^[0-9A-F]{40}$ ]] || die "$repo: keyring/signer holds no fingerprint"
    verify_signature "$signing" "$generation/keyring/manifest.asc" "$generation/keyring/manifest" ||
        die "$repo: its manifest is not signed by $signing, which signed it last"
    listed=$(sed -n 's/^[0-9a-f]\{64\}  \(\.\/.*\)$/\1/p' "$generation/keyring/manifest" | sort)
    present=$(cd "$generation" && find . -path ./keyring/manifest -prune -o -path ./keyring/manifest.asc -prune -o \
        ! -type d -print | sort)
    unlisted=$(comm -13 <(echo "$listed") <(echo "$present"))
    [[ -z $unlisted ]] || die "$repo: $(head -n 1 <<<"$unlisted") is in it, but not in its signed manifest: refusing to publish it; REPO_DIR left as it was"
    (cd "$generation" && sha256sum --strict --quiet --check keyring/manifest) 2>&1 | head -n 5 >&2 ||
        die "$repo: a file differs from its signed manifest (above); REPO_DIR left as it was"
fi
# What a stopped run left: every generation but the one REPO_DIR links to.
for stale in "$parent/.$name.gen."* "$parent/.$name.link"; do
    [[ $(basename "$stale") == "$current" ]] || rm -rf "$stale"
done
if [[ -n $current ]]; then
    held=$(gpg --batch --show-keys --with-colons "$generation/paytools-archive-keyring.pgp" |
        awk -F : '$1 == "pub" { primary = 1 } $1 == "sub" { primary = 0 } $1 == "fpr" && primary { print $10 }')
    # A key that users' apt does not accept yet would make every user's apt refuse the update.
    # shellcheck disable=SC2086 # one fingerprint a word
    is_one_of "$fingerprint" $held ||
        die "--sign: $fingerprint is not in the published keyring: publish it with --trust in a run signed by $signing first"
    # A key that the users' keyring holds beside the one that signs is the next key: a run that
    # left it out before it signs would take it from every user's keyring again.
    for trusted in $held; do
        [[ $trusted == "$signing" ]] || is_one_of "$trusted" "${keys[@]}" ||
            die "$trusted is the next key in the users' keyring: name it with --trust in every run until it signs"
    done
fi
next=$(mktemp -d "$parent/.$name.gen.XXXXXX")
chmod 0755 "$next"
# Stopped before the switch, the new generation goes; after it, it is REPO_DIR and stays.
cleanup() {
    [[ $(readlink "$repo" 2>/dev/null) == "${next##*/}" ]] || rm -rf "$next"
    rm -f "$parent/.$name.link"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
scratch=$next/.scratch
mkdir "$scratch"

# --- Each release checked on a copy that nobody else writes to, and only that copy is read
# from here on: SHA256SUMS signed by the key alone, every file it lists matching it, nothing else.
verified=()
for release in "${releases[@]}"; do
    copy=$scratch/release-${#verified[@]}
    mkdir "$copy"
    for file in SHA256SUMS SHA256SUMS.asc; do
        [[ -f $release/$file && ! -L $release/$file ]] || die "$release: no $file"
        cp "$release/$file" "$copy/"
    done
    verify_signature "$fingerprint" "$copy/SHA256SUMS.asc" "$copy/SHA256SUMS" ||
        die "$release: SHA256SUMS has no valid signature by $fingerprint"
    mapfile -t listed < <(sed -n 's/^[0-9a-f]\{64\}  \([A-Za-z0-9][A-Za-z0-9._+~-]*\)$/\1/p' "$copy/SHA256SUMS")
    [[ ${#listed[@]} == $(wc -l <"$copy/SHA256SUMS") ]] ||
        die "$release: SHA256SUMS has a line that is not a checksum and a plain file name"
    declare -A is_listed=()
    for file in "${listed[@]}"; do
        [[ $file != SHA256SUMS && $file != SHA256SUMS.asc ]] || die "$release: SHA256SUMS lists $file"
        is_listed[$file]=yes
    done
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
# of a generation is written to once it is there; every index, and the records, are made anew.
if [[ -n $current ]]; then
    cp -al "$generation/." "$next/"
    rm -rf "$next/debian/dists" "$next"/rpm/*/repodata "$next/keyring/manifest" "$next/keyring/manifest.asc"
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
        package=$(dpkg-deb -f "$deb" Package) version=$(dpkg-deb -f "$deb" Version) arch=$(dpkg-deb -f "$deb" Architecture)
        is_one_of "$package" "${own_debs[@]}" || die "${deb##*/}: $package is not a package of this project's"
        [[ ${deb##*/} == "${package}_${version#*:}_$arch.deb" ]] ||
            die "${deb##*/}: its fields name it ${package}_${version#*:}_$arch.deb"
        is_one_of "$arch" "${released[@]}" all || die "${deb##*/}: $arch is not a released architecture"
        publish "$deb" "$pool"
    done
    for dsc in "$copy"/*.dsc; do
        source_package=$(sed -n 's/^Source: //p' "$dsc") version=$(sed -n 's/^Version: //p' "$dsc")
        [[ $source_package == paytools ]] || die "${dsc##*/}: Source: $source_package is not this project's"
        [[ ${dsc##*/} == "paytools_${version#*:}.dsc" ]] || die "${dsc##*/}: its fields name it paytools_${version#*:}.dsc"
        publish "$dsc" "$pool"
        mapfile -t sources < <(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* //p' "$dsc")
        for file in "${sources[@]}"; do
            [[ -f $copy/$file && $file != */* ]] || die "${dsc##*/} names $file, which its release does not hold"
            publish "$copy/$file" "$pool"
        done
    done
    for rpm in "$copy"/*.rpm; do
        [[ $rpm != *.src.rpm ]] || continue
        fields=$(rpm -qp --nosignature --qf '%{NAME} %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm %{ARCH}' "$rpm")
        read -r package nevra cpu <<<"$fields"
        is_one_of "$package" "${own_rpms[@]}" || die "${rpm##*/}: $package is not a package of this project's"
        [[ ${rpm##*/} == "$nevra" ]] || die "${rpm##*/}: its header names it $nevra"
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

# --- The keys users trust: the --sign and every --trust key. The keyring package gets a new
# version whenever they change, so that apt upgrade brings users the next key before it signs.
# Its version is the time of the run, above any it had, whatever became of its changelog: a
# repository made anew (after a lost key) never goes back below what users have installed.
keyring=$scratch/$keyring_package.pgp
for trusted in "${keys[@]}"; do gpg --batch --export --export-options export-minimal "$trusted"; done >"$keyring"
if ! cmp -s "$keyring" "$next/$keyring_package.pgp" || [[ ! -e $next/keyring/changelog ]]; then
    version=$(date -u +%Y%m%d.%H%M%S)
    highest=0
    [[ ! -e $next/keyring/changelog ]] ||
        highest=$(sed -n "1s/^$keyring_package (\([^)]*\)).*/\1/p" "$next/keyring/changelog")
    for deb in "$pool/${keyring_package}_"*_all.deb; do
        published=$(dpkg-deb -f "$deb" Version)
        ! dpkg --compare-versions "$published" gt "$highest" || highest=$published
    done
    ! dpkg --compare-versions "$version" le "$highest" || version=$highest.1
    {
        printf '%s (%s) stable; urgency=medium\n\n' "$keyring_package" "$version"
        printf '  * The keys that apt accepts for the repository:\n'
        printf '    %s\n' "${keys[@]}"
        printf '\n -- %s  %s\n\n' "$maintainer" "$(date -R -u)"
        [[ ! -e $next/keyring/changelog ]] || cat "$next/keyring/changelog"
    } >"$scratch/changelog"
    rm -f "$next/keyring/changelog" "$next/$keyring_package.pgp" "$next/RPM-GPG-KEY-paytools"
    cp "$scratch/changelog" "$next/keyring/changelog"
    cp "$keyring" "$next/$keyring_package.pgp"
    tree=$scratch/keyring-package
    doc=$tree/usr/share/doc/$keyring_package
    mkdir -p "$tree/DEBIAN" "$tree/usr/share/keyrings" "$doc"
    cp "$keyring" "$tree/usr/share/keyrings/"
    cp "$here/debian/copyright" "$doc/copyright"
    gzip -9 -n -c "$scratch/changelog" >"$doc/changelog.gz"
    cat >"$tree/DEBIAN/control" <<EOF
Package: $keyring_package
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
    # Built in scratch, then placed like any other file: never written through a link into
    # the current generation.
    SOURCE_DATE_EPOCH=$(date +%s) dpkg-deb --root-owner-group -Zxz -b "$tree" \
        "$scratch/${keyring_package}_${version}_all.deb" >/dev/null
    publish "$scratch/${keyring_package}_${version}_all.deb" "$pool"
    echo "repository: $keyring_package $version: ${keys[*]}"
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
        -o APT::FTPArchive::Release::Acquire-By-Hash=yes \
        release dists/stable >"$scratch/Release"
    mv "$scratch/Release" dists/stable/Release
    # Each index by its hash, this run's and the previous run's: apt asks for what the
    # InRelease it holds names, whichever generation that came from.
    by_hash() { # APT_DIR: each index its Release names, linked into this tree's by-hash/SHA256/
        sed -n '/^SHA256:/,/^[^ ]/s/^ \([0-9a-f]\{64\}\) *[0-9]* \(.*\)$/\1 \2/p' "$1/dists/stable/Release" |
            while read -r hash file; do
                [[ -f $1/dists/stable/$file ]] || continue
                mkdir -p "dists/stable/${file%/*}/by-hash/SHA256"
                ln -f "$1/dists/stable/$file" "dists/stable/${file%/*}/by-hash/SHA256/$hash"
            done
    }
    by_hash .
    [[ -z $current || ! -f $generation/debian/dists/stable/Release ]] || by_hash "$generation/debian"
    gpg --batch --local-user "$fingerprint" --digest-algo SHA512 --clearsign \
        --output dists/stable/InRelease dists/stable/Release
    gpg --batch --local-user "$fingerprint" --digest-algo SHA512 --armor --detach-sign \
        --output dists/stable/Release.gpg dists/stable/Release
)

# --- dnf: every .rpm signed by the key (after a change of key, the older ones again, once they
# verify against the key that signed them), linted as signed, one repository per CPU.
rpmdb_of() { # FINGERPRINT: an rpm database of that key alone
    local db=$scratch/rpmdb-$1
    [[ -d $db ]] || { rpm_keys "$1" >"$db.asc" && rpmkeys --dbpath "$db" --import "$db.asc"; }
    echo "$db"
}
signed_by() { rpmkeys --dbpath "$(rpmdb_of "$1")" --define '_pkgverify_level signature' -K "$2" >/dev/null 2>&1; } # FINGERPRINT RPM
sign_rpm() { # its log only when it fails: it always warns that standard input is no terminal
    rpmsign --addsign --define "_gpg_name $fingerprint" --define "__gpg $(command -v gpg)" "$1" \
        >"$scratch/rpmsign.log" 2>&1 || { cat "$scratch/rpmsign.log" >&2; die "${1##*/}: rpmsign failed"; }
}
rpmdb_of "$fingerprint" >/dev/null
declare -A linted=()
for rpm in "${added_rpms[@]}"; do linted[$rpm]=yes; done
for rpm in "$next"/rpm/*/*.rpm; do
    signed_by "$fingerprint" "$rpm" && continue
    if [[ -z ${linted[$rpm]:-} ]]; then
        # One of the current generation's, signed by the key that signed it last: a link,
        # replaced by a copy, which is what is signed.
        if [[ -z $signing ]] || ! signed_by "$signing" "$rpm"; then
            die "${rpm#"$next"/}: not signed by ${signing:-no key}, which signed it last: refusing to sign it again"
        fi
        cp "$rpm" "$rpm.new" && mv "$rpm.new" "$rpm"
    fi
    sign_rpm "$rpm"
    linted[$rpm]=yes
done
if ((${#linted[@]} > 0)); then
    # rpmlint checks each signature with rpm -K, against an rpm database that holds the key alone.
    echo "%_dbpath $(rpmdb_of "$fingerprint")" >"$scratch/.rpmmacros"
    HOME=$scratch rpmlint --strict -c "$here/rpmlint.toml" "${!linted[@]}"
fi
for folder in "$next"/rpm/*/; do
    folder=${folder%/}
    createrepo_c --quiet "$folder"
    # The previous run's metadata files stay beside the new ones, under their own names, for a
    # dnf that read the previous repomd.xml.
    previous=$generation/rpm/${folder##*/}/repodata
    if [[ -n $current && -f $previous/repomd.xml ]]; then
        while read -r file; do
            [[ -e $folder/repodata/$file || ! -f $previous/$file ]] || ln "$previous/$file" "$folder/repodata/$file"
        done < <(sed -n 's/.*<location href="repodata\/\([^"/]*\)".*/\1/p' "$previous/repomd.xml")
    fi
    gpg --batch --local-user "$fingerprint" --armor --detach-sign \
        --output "$folder/repodata/repomd.xml.asc" "$folder/repodata/repomd.xml"
done

# --- For users: the two files that point apt and dnf at URL and at the keys they installed,
# as README writes them. dnf takes nothing but the project's packages from it.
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
includepkgs=${own_rpms[*]}
EOF

# --- The manifest: every file of the generation, signed, for the next run to build on.
rm -rf "$scratch"
manifest=$(cd "$next" && find . ! -type d -print0 | sort -z | xargs -0 -r sha256sum --)
printf '%s\n' "$manifest" >"$next/keyring/manifest"
gpg --batch --local-user "$fingerprint" --armor --detach-sign --output "$next/keyring/manifest.asc" "$next/keyring/manifest"

# --- The switch: a new link renamed over REPO_DIR, once the generation is on disk.
sync --file-system "$next"
ln -s "${next##*/}" "$parent/.$name.link"
mv -T "$parent/.$name.link" "$repo"
[[ -z $current ]] || rm -rf "${generation:?}"
trap - EXIT HUP INT TERM
echo "repository: $repo, for $url, signed by $fingerprint, valid for $valid_days days"
