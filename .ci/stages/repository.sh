#!/usr/bin/env bash
# CI's test of the package repository, as its users see it: the releases published by
# packaging/repository.sh, served over HTTPS by nginx on 127.0.0.1 with a certificate of a CA
# made for the run, and installed, upgraded across a change of key and downgraded by README's
# own steps in a clean root of the oldest and of the newest Debian; what apt, dnf, rpm -K and
# repository.sh must refuse; a publish killed at several moments. Run as root, from anywhere,
# with the key that signed the releases in GNUPGHOME (a copy of it is used, and given two more
# keys: the next one, for the change of key, and another that must be refused):
#   .ci/stages/repository.sh --next NEXT_RELEASE_DIR RELEASE_DIR...
# RELEASE_DIR: the signed release of each released architecture; NEXT_RELEASE_DIR: the next
# version's release of this machine's architecture. Works in build/repository-test/; while it
# runs, dnf's key is also where README puts it, /etc/pki/rpm-gpg/RPM-GPG-KEY-paytools, which
# it refuses to overwrite and removes at the end.
set -euo pipefail
shopt -s inherit_errexit nullglob

usage() {
    echo "usage: .ci/stages/repository.sh --next NEXT_RELEASE_DIR RELEASE_DIR..." >&2
    exit 2
}
[[ ${1:-} == --next && -n ${2:-} ]] || usage
next_release=$(realpath "$2")
shift 2
(($# > 0)) || usage
releases=()
for release in "$@"; do releases+=("$(realpath "$release")"); done
cd "$(dirname "$0")/../.."
checkout=$PWD
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
lib_me=repository-test
need nginx nginx
need openssl openssl
need faketime faketime
need dnf dnf
need rpm rpm rpmkeys
need gnupg gpg
need apt-utils apt-ftparchive
report_missing
fail() { echo "repository-test: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || fail "runs as root: it enters the Debian roots with chroot"

test=$checkout/build/repository-test
rm -rf "$test"
mkdir -p "$test"
native=$(native_arch)
# The run's own keys: a copy of the caller's, with the next key and another one added to it.
cp -r "${GNUPGHOME:-$HOME/.gnupg}" "$test/gnupg"
find "$test/gnupg" -type s -delete
export GNUPGHOME=$test/gnupg
# The key that signed the releases is the repository's.
key=$(gpg --batch --status-fd 1 --verify "${releases[0]}/SHA256SUMS.asc" "${releases[0]}/SHA256SUMS" 2>/dev/null |
    awk '$2 == "VALIDSIG" { print $NF }') || true
[[ -n $key ]] || fail "${releases[0]}: SHA256SUMS.asc is signed by no key of GNUPGHOME"
new_key() { # NAME: a fresh key's fingerprint
    gpg --batch --passphrase '' --quick-generate-key "$1" ed25519 sign 1y 2>>"$test/gnupg.log"
    fingerprint_of "$1"
}
next_key=$(new_key "paytools next key <next@paytools.example.org>")
other_key=$(new_key "not paytools <other@example.org>")
deb_version() { dpkg-deb -f "$1" Version; }
debs=("${releases[0]%/*}/$native"/paytools_*_"$native".deb)
[[ -e ${debs[0]} ]] || fail "no release of $native among the release folders"
release_folder=${debs[0]%/*}
release_version=$(deb_version "${debs[0]}")
debs=("$next_release"/paytools_*_"$native".deb)
[[ -e ${debs[0]} ]] || fail "$next_release: no .deb of paytools for $native"
next_version=$(deb_version "${debs[0]}")

# --- The server: a CA of this run, a certificate for 127.0.0.1 valid past the Release's
# Valid-Until (the expiry test moves the clock), nginx serving build/repository-test/www.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 60 -subj "/CN=paytools CI CA" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign \
    -keyout "$test/ca.key" -out "$test/ca.crt" 2>"$test/openssl.log"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$test/server.key" -out "$test/server.csr" 2>>"$test/openssl.log"
openssl x509 -req -in "$test/server.csr" -CA "$test/ca.crt" -CAkey "$test/ca.key" -days 60 \
    -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') \
    -out "$test/server.crt" 2>>"$test/openssl.log"
mkdir "$test/www"
chmod 0755 "$test" "$test/www"
repo=$test/repository # REPO_DIR: a link that repository.sh switches
serve() { ln -sfn "$1" "$test/www/paytools"; } # FOLDER: what is served from now on
start_nginx() { # PORT: started and listening, or fails, showing nginx's own log
    # Its workers run as root: they read the repository wherever the checkout lives, which may
    # be a folder that only root may enter.
    printf '%s\n' "user root; pid $test/nginx.pid; error_log $test/nginx-error.log;" "events {}" \
        "http { access_log off; default_type application/octet-stream;" \
        "    server { listen 127.0.0.1:$1 ssl; root $test/www;" \
        "        ssl_certificate $test/server.crt; ssl_certificate_key $test/server.key; } }" >"$test/nginx.conf"
    # nginx returns once its sockets are bound and it runs as a daemon, or fails.
    timeout 30 nginx -e "$test/nginx-error.log" -c "$test/nginx.conf" 2>"$test/nginx-start.log"
}
port=8443
until start_nginx "$port"; do
    if grep -q 'Address already in use' "$test/nginx-start.log" "$test/nginx-error.log" && ((port < 8463)); then
        port=$((port + 1)) && : >"$test/nginx-error.log" && continue
    fi
    cat "$test/nginx-start.log" "$test/nginx-error.log" >&2
    fail "nginx did not start"
done
trap 'kill "$(cat "$test/nginx.pid")" 2>/dev/null || true' EXIT
url=https://127.0.0.1:$port/paytools
echo "nginx serves $url"

publish() { packaging/repository.sh --url "$url" "$@" >>"$test/publish.log" 2>&1 || { tail -n 30 "$test/publish.log" >&2; return 1; }; }
echo "== published: ${releases[*]##*/}"
publish --sign "$key" "$repo" "${releases[@]}"
serve "$repo"

# --- What repository.sh must refuse, leaving REPO_DIR as it was.
tree_sum() { (cd "$repo/" && find . -print0 | sort -z | xargs -0 ls -ld --time-style=+%s.%N | sha256sum); }
refused_publish() { # WHAT ARGUMENT...: repository.sh with these arguments refused, REPO_DIR the same
    local what=$1 before
    shift
    before=$(readlink "$repo")$(tree_sum)
    if packaging/repository.sh --url "$url" "$@" >"$test/refused.log" 2>&1; then
        fail "repository.sh published $what"
    fi
    [[ $(readlink "$repo")$(tree_sum) == "$before" ]] || fail "repository.sh refused $what, but changed the repository"
    echo "refused: $what: $(tail -n 1 "$test/refused.log")"
}
changed=$test/changed-release
rm -rf "$changed" && cp -a "$release_folder" "$changed"
cp "$release_folder"/paytools_*_"$native".deb "$changed/paytools-extra_1_$native.deb"
refused_publish "a release with a package file that its SHA256SUMS does not list" --sign "$key" "$repo" "$changed"
rm -rf "$changed" && cp -a "$release_folder" "$changed"
deb=$(cd "$changed" && echo paytools_*_"$native".deb)
change_deb "$release_folder/$deb" "$changed/$deb" sh -c 'echo changed >>usr/share/doc/paytools/copyright'
resign_release "$changed" "$key"
refused_publish "a release with a .deb changed and signed again" --sign "$key" "$repo" "$changed"
rm -rf "$changed" && cp -a "$release_folder" "$changed"
gpg --batch --yes --local-user "$other_key" --armor --detach-sign --output "$changed/SHA256SUMS.asc" "$changed/SHA256SUMS"
refused_publish "a release whose SHA256SUMS another key signed" --sign "$key" "$repo" "$changed"
refused_publish "an http:// URL without --allow-http" --sign "$key" --url "${url/https:/http:}" "$repo"

# --- README's steps, in a clean root of each suite.
readme_block() { # N: the Nth ``` block of README's "Install from the repository", REPO as served
    awk -v n="$1" '/^## / { in_section = ($0 == "## Install from the repository") }
        in_section && /^```/ { block++; next } in_section && block == 2 * n - 1' README.md |
        sed "s|REPO|$url|g"
}
root_env=() # more of the environment in the roots
in_root() { # SUITE COMMAND...: as root in that suite's root, with nothing of this environment
    local suite=$1
    shift
    chroot "$test/$suite" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "${root_env[@]}" "$@"
}
# shellcheck disable=SC2016 # dpkg-query's own field
installed() { in_root "$1" dpkg-query -W -f '${Version}' "$2"; } # SUITE PACKAGE
logged() { # LOG COMMAND...: its output into LOG, shown when it fails
    local log=$1
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: ${*: -3} (log above)"; }
}
apt_update() { # SUITE: apt-get update, failing on any warning
    local log=$test/$1-update.log
    logged "$log" in_root "$1" apt-get update
    ! grep -E '^(W|E): ' "$log" || fail "apt-get update in $1 warned"
}
standard_runs_in() { # SUITE: the installed programs' standard runs, exact
    standard_runs "$test/$1-standard.log" chroot "$test/$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin '{}' ||
        { cat "$test/$1-standard.log" >&2; fail "the standard runs in $1 differ"; }
}
keyring_keys() { # SUITE: the fingerprints that the installed keyring holds, sorted
    gpg --batch --show-keys --with-colons "$test/$1/usr/share/keyrings/paytools-archive-keyring.pgp" |
        awk -F : '$1 == "pub" { primary = 1 } $1 == "sub" { primary = 0 } $1 == "fpr" && primary { print $10 }' | sort
}
expect_keys() { # SUITE FINGERPRINT...
    local suite=$1
    shift
    [[ $(keyring_keys "$suite") == $(printf '%s\n' "$@" | sort) ]] ||
        fail "the keyring installed in $suite holds $(keyring_keys "$suite" | tr '\n' ' '), not $*"
}
upgrade() { # SUITE: apt-get update without a warning, then apt-get upgrade
    apt_update "$1"
    logged "$test/$1-upgrade.log" in_root "$1" apt-get upgrade -y
    ! grep -E '^(W|E): ' "$test/$1-upgrade.log" || fail "apt-get upgrade in $1 warned"
}

suites=("$oldest_suite" "$newest_suite")
for suite in "${suites[@]}"; do
    echo "== $suite: README's steps"
    mkdir "$test/$suite"
    tar -xf "$(packaging/debian-chroot.sh "$suite")" -C "$test/$suite"
    cp /etc/resolv.conf "$test/$suite/etc/"
    # A user answers apt's questions; README's lines are run as they stand. A chroot has no
    # /dev/pts for dpkg's terminal log.
    printf '%s\n' 'APT::Get::Assume-Yes "true";' 'Dpkg::Use-Pty "false";' >"$test/$suite/etc/apt/apt.conf.d/90ci"
    # The run's CA, trusted as a user's system trusts the public ones, once ca-certificates is in.
    mkdir -p "$test/$suite/usr/local/share/ca-certificates"
    cp "$test/ca.crt" "$test/$suite/usr/local/share/ca-certificates/paytools-ci.crt"
    logged "$test/$suite-readme-1.log" in_root "$suite" sh -euxc "$(readme_block 1)"
    # Debian's own repository goes: what follows needs the served one alone.
    rm -f "$test/$suite"/etc/apt/sources.list "$test/$suite"/etc/apt/sources.list.d/*
    logged "$test/$suite-readme-2.log" in_root "$suite" sh -euxc "$(readme_block 2)"
    # The fingerprints README's gpg line showed are the key's, the one the homepage gives.
    grep -qx " *$key" "$test/$suite-readme-2.log" || fail "README's gpg line in $suite did not show $key"
    [[ $(grep -cE '^ *[0-9A-F]{40}$' "$test/$suite-readme-2.log") == 1 ]] ||
        fail "README's gpg line in $suite showed another key than $key"
    ! grep -E '^(W|E): ' "$test/$suite-readme-2.log" || fail "README's steps in $suite warned"
    [[ $(installed "$suite" paytools) == "$release_version" ]] || fail "README's steps in $suite did not install $release_version"
    expect_keys "$suite" "$key"
    standard_runs_in "$suite"
    echo "$suite: paytools $release_version and its keyring installed as README says, its standard runs exact"
done

# --- A publish killed at several moments: what is served is a whole repository each time,
# and the next run completes and leaves nothing of the killed ones.
whole() { # KEY: the served repository: its Release signed by KEY, every file it and its indexes name there
    local served=$test/www/paytools dists file
    dists=$served/debian/dists/stable
    gpg --batch --export "$1" >"$test/whole-key.gpg"
    gpgv --keyring "$test/whole-key.gpg" "$dists/InRelease" 2>/dev/null || fail "the served InRelease does not verify"
    (cd "$dists" && sed -n '/^SHA256:/,/^[^ ]/s/^ \([0-9a-f]\{64\}\) *[0-9]* \(.*\)/\1  \2/p' Release | sha256sum --quiet --strict --check) ||
        fail "the served Release names a file that is not there as it says"
    while read -r file; do
        [[ -f $served/debian/$file ]] || fail "the served Packages name $file, which is not there"
    done < <(sed -n 's/^Filename: //p' "$dists"/main/binary-*/Packages)
    for file in "$served"/rpm/*/repodata/repomd.xml; do
        gpgv --keyring "$test/whole-key.gpg" "$file.asc" "$file" 2>/dev/null || fail "$file.asc does not verify"
        while read -r href; do
            [[ -f ${file%/repodata/*}/$href ]] || fail "${file#"$served"/} names $href, which is not there"
        done < <(sed -n 's/.*<location href="\([^"]*\)".*/\1/p' "$file")
    done
}
echo "== the next version published, the publish killed at several moments first"
for delay in 0.5 1 2 4 8; do
    status=0
    timeout --signal=KILL "$delay" packaging/repository.sh --sign "$key" --url "$url" "$repo" "$next_release" \
        >"$test/killed.log" 2>&1 || status=$?
    whole "$key"
    apt_update "$oldest_suite"
    case $status in
    137) echo "killed after ${delay}s: the served repository is whole, apt takes it" ;;
    0) echo "done before ${delay}s: the served repository is whole, apt takes it" ;;
    *) cat "$test/killed.log" && fail "the publish to be killed failed by itself" ;;
    esac
done
publish --sign "$key" "$repo" "$next_release"
whole "$key"
leftovers=("$test"/.repository.gen.*)
[[ ${#leftovers[@]} == 1 && $(realpath "$repo") == "${leftovers[0]}" ]] ||
    fail "after a whole run, more than the served generation is left: ${leftovers[*]##*/}"
apt_update "$oldest_suite"
echo "the next run completed, and left only the generation it serves"

echo "== apt-get upgrade brings the next version"
for suite in "${suites[@]}"; do
    upgrade "$suite"
    [[ $(installed "$suite" paytools) == "$next_version" ]] || fail "apt-get upgrade in $suite did not bring $next_version"
    standard_runs_in "$suite"
    echo "$suite: upgraded to $next_version"
done

echo "== a change of key: the next key trusted, users upgrade, then it signs"
publish --sign "$key" --trust "$next_key" "$repo"
refused_publish "a run that leaves the next key out before it signs" --sign "$key" "$repo"
for suite in "${suites[@]}"; do
    upgrade "$suite"
    expect_keys "$suite" "$key" "$next_key"
done
publish --sign "$next_key" "$repo"
for suite in "${suites[@]}"; do
    upgrade "$suite"
    expect_keys "$suite" "$next_key"
    echo "$suite: the keyring went from the old key to both to the next one, apt warning of nothing"
done

echo "== the earlier version installed again"
for suite in "${suites[@]}"; do
    logged "$test/$suite-downgrade.log" in_root "$suite" apt-get install -y --allow-downgrades "paytools=$release_version"
    [[ $(installed "$suite" paytools) == "$release_version" ]] || fail "paytools=$release_version was not installed in $suite"
    standard_runs_in "$suite"
    echo "$suite: back to $release_version"
done

echo "== the other architectures' candidates"
foreign=()
for release in "${releases[@]}"; do
    for deb in "$release"/paytools_*.deb; do
        arch=$(dpkg-deb -f "$deb" Architecture)
        [[ $arch == "$native" ]] || foreign+=("$arch")
    done
done
for arch in "${foreign[@]}"; do in_root "$oldest_suite" dpkg --add-architecture "$arch"; done
apt_update "$oldest_suite"
for arch in "${foreign[@]}"; do
    in_root "$oldest_suite" apt-cache policy "paytools:$arch" >"$test/$arch.policy"
    grep -q "Candidate: $release_version\$" "$test/$arch.policy" || { cat "$test/$arch.policy"; fail "no candidate $release_version for $arch"; }
done
echo "$oldest_suite: ${foreign[*]} have their candidate $release_version"

# --- What apt must refuse: apt-get update fails with apt's own error, and an upgrade then
# leaves paytools as it was.
apt_refuses() { # SUITE WHAT ERROR_PATTERN [VARIABLE=VALUE...]: those set in the root
    local suite=$1 what=$2 pattern=$3 before log=$test/refused-${2// /-}.log
    shift 3
    before=$(installed "$suite" paytools)
    rm -rf "$test/$suite/var/lib/apt/lists"
    root_env=("$@")
    if in_root "$suite" apt-get update >"$log" 2>&1; then
        cat "$log"
        fail "apt-get update in $suite took a repository with $what"
    fi
    grep -E "^E: .*($pattern)" "$log" || { cat "$log"; fail "apt-get update in $suite failed, but not for $what"; }
    in_root "$suite" apt-get upgrade -y >>"$log" 2>&1 || true
    root_env=()
    [[ $(installed "$suite" paytools) == "$before" ]] || fail "a repository with $what changed paytools in $suite"
    echo "$suite refused: $what"
}
changed_copy() { rm -rf "${test:?}/$1" && cp -a "$(realpath "$repo")" "$test/$1" && serve "$test/$1"; } # NAME
resign() { # FOLDER KEY: its Release signed again by KEY
    local dists=$1/debian/dists/stable
    rm -f "$dists/InRelease" "$dists/Release.gpg"
    gpg --batch --local-user "$2" --clearsign --output "$dists/InRelease" "$dists/Release"
    gpg --batch --local-user "$2" --armor --detach-sign --output "$dists/Release.gpg" "$dists/Release"
}
# libfaketime, which the root's programs load from where faketime puts it on this machine.
faketime_library=$(faketime -f +0d cat /proc/self/maps | sed -n 's|.* \(/[^ ]*/libfaketime[^ ]*\)$|\1|p' | head -n 1)
[[ -n $faketime_library ]] || fail "faketime loaded no libfaketime that the roots could load"
valid_days=$(sed -n 's/^valid_days=\([0-9][0-9]*\)$/\1/p' packaging/repository.sh)
[[ -n $valid_days ]] || fail "packaging/repository.sh sets no valid_days"
for suite in "${suites[@]}"; do
    changed_copy changed-packages
    sed -i "s/^Version: $release_version\$/Version: $release_version.1/" \
        "$test/changed-packages/debian/dists/stable/main/binary-$native/Packages"
    gzip -9 -n -f -k "$test/changed-packages/debian/dists/stable/main/binary-$native/Packages"
    apt_refuses "$suite" "a changed Packages file" "Hash Sum mismatch|unexpected size|hash"
    changed_copy other-key
    resign "$test/other-key" "$other_key"
    apt_refuses "$suite" "another key" "not signed|NO_PUBKEY|Missing key|signature"
    changed_copy unsigned
    rm "$test/unsigned/debian/dists/stable/InRelease" "$test/unsigned/debian/dists/stable/Release.gpg"
    apt_refuses "$suite" "no signature" "not signed"
    serve "$repo"
    # libfaketime shares its clock through /dev/shm, which apt's unprivileged methods must be
    # able to write to, as on a booted system.
    chmod 1777 "$test/$suite/dev/shm"
    mkdir -p "$test/$suite${faketime_library%/*}"
    cp "$faketime_library" "$test/$suite$faketime_library"
    apt_refuses "$suite" "a Release past its Valid-Until" "expired" \
        LD_PRELOAD="$faketime_library" FAKETIME="+$((valid_days + 1))d"
done
apt_update "$oldest_suite"

# --- dnf, with the .repo as it is published and the key where README puts it; rpm -K.
echo "== dnf"
dnf=$test/dnf
mkdir -p "$dnf/repos" "$dnf/root" /etc/pki/rpm-gpg
cp "$repo/paytools.repo" "$dnf/repos/"
# dnf reads a file:// gpgkey on the machine itself, not in its --installroot.
[[ ! -e /etc/pki/rpm-gpg/RPM-GPG-KEY-paytools ]] || fail "this machine has an RPM-GPG-KEY-paytools already"
cp "$repo/RPM-GPG-KEY-paytools" /etc/pki/rpm-gpg/
trap 'rm -f /etc/pki/rpm-gpg/RPM-GPG-KEY-paytools; kill "$(cat "$test/nginx.pid")" 2>/dev/null || true' EXIT
dnf_query() { # CACHE: the versions of paytools that dnf finds, with a cache of its own
    dnf -y -q --setopt=reposdir="$dnf/repos" --setopt=cachedir="$dnf/$1" --installroot="$dnf/root" \
        --releasever=/ --setopt=paytools.skip_if_unavailable=False --setopt=paytools.sslcacert="$test/ca.crt" \
        repoquery paytools
}
dnf_query cache >"$dnf/query" 2>"$dnf/query.log" || { cat "$dnf/query.log"; fail "dnf did not read the repository"; }
cat "$dnf/query"
grep -q "^paytools-0:${next_version%-*}-1\." "$dnf/query" || fail "dnf did not find paytools ${next_version%-*}"
dnf_refuses() { # WHAT
    if dnf_query "cache-${1// /-}" >"$dnf/refused.log" 2>&1; then
        cat "$dnf/refused.log"
        fail "dnf took a repository with $1"
    fi
    echo "dnf refused: $1: $(grep -v '^$' "$dnf/refused.log" | tail -n 1)"
}
changed_copy changed-repomd
for file in "$test"/changed-repomd/rpm/*/repodata/repomd.xml; do echo "<!-- changed -->" >>"$file"; done
dnf_refuses "a repomd.xml changed after signing"
changed_copy other-key-repomd
for file in "$test"/other-key-repomd/rpm/*/repodata/repomd.xml; do
    gpg --batch --yes --local-user "$other_key" --armor --detach-sign --output "$file.asc" "$file"
done
dnf_refuses "repomd.xml signed by another key"
changed_copy no-repomd-signature
rm "$test"/no-repomd-signature/rpm/*/repodata/repomd.xml.asc
dnf_refuses "no repomd.xml.asc"
serve "$repo"
rpm_k() { rpmkeys --dbpath "$dnf/rpmdb" --define '_pkgverify_level signature' -K "$@"; }
rpmkeys --dbpath "$dnf/rpmdb" --import "$repo/RPM-GPG-KEY-paytools"
rpm_k "$repo"/rpm/*/*.rpm >"$dnf/rpm-k.log" || { cat "$dnf/rpm-k.log"; fail "rpm -K refused a published .rpm"; }
for rpm in "$release_folder"/paytools-[0-9]*.rpm; do [[ $rpm == *.src.rpm ]] || break; done
rpm=${rpm##*/}
published=$(echo "$repo"/rpm/*/"$rpm")
cp "$published" "$dnf/changed.rpm"
printf 'x' | dd of="$dnf/changed.rpm" bs=1 seek=$(($(stat -c %s "$dnf/changed.rpm") - 100)) conv=notrunc status=none
for case in "unsigned:$release_folder/$rpm" "changed after signing:$dnf/changed.rpm"; do
    if rpm_k "${case#*:}" >"$dnf/rpm-k.log" 2>&1; then
        cat "$dnf/rpm-k.log"
        fail "rpm -K passed an .rpm ${case%%:*}"
    fi
    echo "rpm -K refused an .rpm ${case%%:*}: $(cat "$dnf/rpm-k.log")"
done
echo "repository: every check passed"
