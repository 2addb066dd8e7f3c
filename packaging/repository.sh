#!/usr/bin/env bash
# Publishes signed releases into a package repository folder, made the first time, that a web
# server serves as it stands at URL:
#   packaging/repository.sh --sign KEY --url URL REPO_DIR RELEASE_DIR...
# Each RELEASE_DIR (packaging/release.sh --sign KEY) must be signed by KEY. REPO_DIR gets:
#   debian/         an apt repository made by reprepro: suite stable, component main, the
#                   .debs of every architecture and the source package, InRelease and
#                   Release.gpg signed by KEY (reprepro's conf/ and db/ beside them)
#   rpm/CPU/        per CPU a dnf repository made by createrepo_c: the .rpm and its debuginfo,
#                   each signed by KEY with rpmsign, and repomd.xml.asc
#   paytools.asc    KEY's public key
#   paytools.sources, paytools.repo   what a user puts in /etc/apt/sources.list.d/ or
#                   /etc/yum.repos.d/: the repository at URL, checked against that key
# A version published later becomes the candidate; earlier ones stay in the pool. On any error
# (a release not signed by KEY, an architecture published again with other bytes for the same
# version, a missing tool) it says why and leaves REPO_DIR as it was: it works on a copy and
# puts it in place only when every step passed.
set -euo pipefail
shopt -s inherit_errexit nullglob extglob
umask 022 # served as it stands: readable by the web server's user

usage() {
    echo "usage: packaging/repository.sh --sign KEY --url URL REPO_DIR RELEASE_DIR..." >&2
    exit 2
}
key='' url=''
while (($# > 0)); do
    case $1 in
    --sign) key=${2:-} ;;
    --url) url=${2:-} ;;
    *) break ;;
    esac
    [[ -n ${2:-} ]] || usage
    shift 2
done
if [[ -z $key || -z $url ]] || (($# < 2)); then usage; fi
here=$(realpath "$(dirname "$0")")
missing=()
for command in reprepro:reprepro createrepo_c:createrepo-c rpmsign:rpm rpmlint:rpmlint gpg:gnupg \
    gpgv:gpgv sha256sum:coreutils; do
    command -v "${command%:*}" >/dev/null || missing+=("${command%:*} (${command#*:})")
done
((${#missing[@]} == 0)) || { echo "repository: missing: ${missing[*]}" >&2; exit 1; }

repo=$(realpath -m "$1")
shift
releases=()
for release in "$@"; do releases+=("$(realpath "$release")"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fingerprint=$(gpg --batch --with-colons --list-keys "$key" | awk -F : '$1 == "fpr" { print $10; exit }')
[[ -n $fingerprint ]] || { echo "repository: gpg has no key $key" >&2; exit 1; }
gpg --batch --export "$fingerprint" >"$work/key.gpg"

# Every release is KEY's, whole, before anything is published.
for release in "${releases[@]}"; do
    gpgv --keyring "$work/key.gpg" "$release/SHA256SUMS.asc" "$release/SHA256SUMS" >"$work/gpgv.log" 2>&1 ||
        { cat "$work/gpgv.log" >&2; echo "repository: $release: SHA256SUMS is not signed by $key" >&2; exit 1; }
    (cd "$release" && sha256sum --quiet --check SHA256SUMS) ||
        { echo "repository: $release: its files do not match its SHA256SUMS" >&2; exit 1; }
done

next=$work/repository
if [[ -d $repo ]]; then cp -a "$repo" "$next"; else mkdir -m 0755 "$next"; fi

# --- apt: reprepro, every architecture paytools is built for.
mkdir -p "$next/debian/conf"
cat >"$next/debian/conf/distributions" <<EOF
Origin: paytools
Label: paytools
Suite: stable
Codename: stable
Architectures: source $(awk '!/^#/ { printf "%s ", $1 }' "$here/architectures")
Components: main
Description: paytools, from its developers
SignWith: $fingerprint
EOF
reprepro=(reprepro --basedir "$next/debian" --silent)
for release in "${releases[@]}"; do
    # reprepro refuses a file of a version it has with other bytes, and says why.
    for deb in "$release"/*.deb; do
        "${reprepro[@]}" includedeb stable "$deb" ||
            { echo "repository: $deb: not published; the repository is left as it was" >&2; exit 1; }
    done
    for dsc in "$release"/*.dsc; do
        "${reprepro[@]}" includedsc stable "$dsc" ||
            { echo "repository: $dsc: not published; the repository is left as it was" >&2; exit 1; }
    done
done

# --- dnf: each .rpm signed by KEY, linted as signed, one repository per CPU.
for release in "${releases[@]}"; do
    for rpm in "$release"/*.rpm; do
        [[ $rpm != *.src.rpm ]] || continue
        cpu=${rpm%.rpm}
        cpu=${cpu##*.}
        mkdir -p "$next/rpm/$cpu"
        published=$next/rpm/$cpu/$(basename "$rpm")
        # The same version again: each signature differs, but the package's own header, which
        # holds the digest of its contents, must not.
        if [[ -e $published ]]; then
            [[ $(rpm -qp --nosignature --qf '%{SHA256HEADER}' "$published") == $(rpm -qp --nosignature --qf '%{SHA256HEADER}' "$rpm") ]] ||
                { echo "repository: $(basename "$rpm") is published already, with other contents" >&2; exit 1; }
            continue
        fi
        cp "$rpm" "$published"
        rpmsign --addsign --define "_gpg_name $fingerprint" --define "__gpg /usr/bin/gpg" "$published" >/dev/null
    done
done
# rpmlint checks each signature with rpm -K, against an rpm database that holds KEY alone.
gpg --batch --armor --export "$fingerprint" >"$work/key.asc"
rpmkeys --dbpath "$work/rpmdb" --import "$work/key.asc"
echo "%_dbpath $work/rpmdb" >"$work/.rpmmacros"
HOME=$work rpmlint --strict -c "$here/rpmlint.toml" "$next"/rpm/*/paytools-+([0-9.])-1.*.rpm
for folder in "$next"/rpm/*/; do
    createrepo_c --quiet --update "$folder"
    gpg --batch --yes --local-user "$fingerprint" --armor --detach-sign \
        --output "$folder/repodata/repomd.xml.asc" "$folder/repodata/repomd.xml"
done

# --- For users: the key, and the two files that point apt and dnf at URL.
gpg --batch --armor --export "$fingerprint" >"$next/paytools.asc"
{
    echo "Types: deb"
    echo "URIs: $url/debian"
    echo "Suites: stable"
    echo "Components: main"
    echo "Signed-By:"
    sed 's/^$/./; s/^/ /' "$next/paytools.asc"
} >"$next/paytools.sources"
cat >"$next/paytools.repo" <<EOF
[paytools]
name=paytools
baseurl=$url/rpm/\$basearch
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=$url/paytools.asc
EOF

rm -rf "$repo.old"
[[ ! -e $repo ]] || mv "$repo" "$repo.old"
mkdir -p "$(dirname "$repo")"
mv "$next" "$repo"
rm -rf "$repo.old"
echo "repository: $repo, for $url"
