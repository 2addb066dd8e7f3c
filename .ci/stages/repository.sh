#!/usr/bin/env bash
# CI's test of the package repository, as its users see it: the releases published by
# packaging/repository.sh, served over HTTPS by nginx on 127.0.0.1 with a certificate of a CA
# made for the run, and installed, upgraded across a change of key and downgraded by README's
# own steps in a clean root of the oldest and of the newest Debian, which stop with a wrong
# fingerprint; what apt, dnf, rpm -K, repository.sh and README's verification by hand must
# refuse, each for its reason; publishes stopped (KILL a second in, TERM just before the
# switch; KILL, TERM, HUP and INT just after it), and read by apt while they switch. Run as
# root, from anywhere, with the key that signed the releases in GNUPGHOME (a copy of it is
# used, and given keys of its own: the next key, for the change of key, keys that must be
# refused, and keys for the subkey and reader tests):
#   .ci/stages/repository.sh --next NEXT_RELEASE_DIR RELEASE_DIR...
# RELEASE_DIR: the signed release of each released architecture; NEXT_RELEASE_DIR: the next
# version's release of this machine's architecture. Works in build/repository-test/; while it
# runs, README's dnf steps place dnf's key and repository on this machine, in
# /etc/pki/rpm-gpg/RPM-GPG-KEY-paytools and /etc/yum.repos.d/paytools.repo, which it refuses to
# overwrite and removes at the end.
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
need curl curl
need util-linux setsid
report_missing
fail() { echo "repository-test: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || fail "runs as root: it enters the Debian roots with chroot"

test=$checkout/build/repository-test
rm -rf "$test"
mkdir -p "$test"
native=$(native_arch)
# The run's own keys: a copy of the caller's, with keys of its own added (see the header).
cp -r "${GNUPGHOME:-$HOME/.gnupg}" "$test/gnupg"
find "$test/gnupg" -type s -delete
export GNUPGHOME=$test/gnupg
# The key that signed the releases is the repository's.
key=$(gpg --batch --status-fd 1 --verify "${releases[0]}/SHA256SUMS.asc" "${releases[0]}/SHA256SUMS" 2>/dev/null |
    awk '$2 == "VALIDSIG" { print $NF }') || true
[[ -n $key ]] || fail "${releases[0]}: SHA256SUMS.asc is signed by no key of GNUPGHOME"
new_key() { # NAME [USAGE [GPG_OPTION...]]: a fresh key's fingerprint
    gpg --batch --passphrase '' "${@:3}" --quick-generate-key "$1" ed25519 "${2:-sign}" 1y 2>>"$test/gnupg.log"
    fingerprint_of "$1"
}
next_key=$(new_key "paytools next key <next@paytools.example.org>")
other_key=$(new_key "not paytools <other@example.org>")
deb_version() { dpkg-deb -f "$1" Version; }
native_deb=$(release_file "${releases[0]%/*}/$native" "paytools_*_$native.deb")
release_folder=${native_deb%/*}
release_version=$(deb_version "$native_deb")
next_version=$(deb_version "$(release_file "$next_release" "paytools_*_$native.deb")")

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

# --- What repository.sh must refuse, saying why, leaving REPO_DIR as it was.
tree_sum() { (cd "$repo/" && find . -print0 | sort -z | xargs -0 ls -ld --time-style=+%s.%N | sha256sum); }
refused_publish() { # WHAT PATTERN ARGUMENT...: repository.sh with these arguments refused saying PATTERN, REPO_DIR the same
    local what=$1 pattern=$2 before
    shift 2
    before=$(readlink "$repo")$(tree_sum)
    must_refuse "$test/refused.log" "$pattern" packaging/repository.sh --url "$url" "$@" || fail "repository.sh took $what"
    [[ $(readlink "$repo")$(tree_sum) == "$before" ]] || fail "repository.sh refused $what, but changed the repository"
}
# changed NAME COMMAND...: a copy of the native release's .deb alone, COMMAND run in it, then its
# SHA256SUMS made again and signed by the key: a release signed as it should be.
changed() {
    local folder=$test/changed/$1
    rm -rf "$folder" && mkdir -p "$folder" && cp "$native_deb" "$folder/"
    shift
    (cd "$folder" && "$@")
    resign_release "$folder" "$key"
    echo "$folder"
}
sign_sums() { gpg --batch --yes --local-user "$2" --armor --detach-sign "$1/SHA256SUMS"; } # FOLDER KEY
deb=${native_deb##*/}
control() { change_deb "$deb" "$1" sed -i "$2" DEBIAN/control && rm "$deb"; } # NEW_NAME SED_SCRIPT
soon_key=$(new_key "paytools short-lived <soon@paytools.example.org>")
gpg --batch --quick-set-expire "$soon_key" 3d 2>>"$test/gnupg.log"
ln -s "$test" "$test/elsewhere"
unlisted=$(changed unlisted true)
cp "$native_deb" "$unlisted/paytools-extra_1_$native.deb"
dotdot=$(changed dotdot true)
echo "$(sha256sum <"$native_deb" | cut -d ' ' -f 1)  ../$deb" >>"$dotdot/SHA256SUMS" && sign_sums "$dotdot" "$key"
self_listed=$(changed self-listed true)
sha256sum "$self_listed/SHA256SUMS" | sed 's|  .*/|  |' >>"$self_listed/SHA256SUMS.new"
cat "$self_listed/SHA256SUMS.new" >>"$self_listed/SHA256SUMS" && rm "$self_listed/SHA256SUMS.new" && sign_sums "$self_listed" "$key"
other_signed=$(changed other-key true) && sign_sums "$other_signed" "$other_key"
trust_signed=$(changed trust-signed true) && sign_sums "$trust_signed" "$next_key"
refused_publish "a package file that SHA256SUMS does not list" "paytools-extra_1_$native.deb is not listed in SHA256SUMS" \
    --sign "$key" "$repo" "$unlisted"
refused_publish "a .deb changed and signed again" "$deb is published already, with other bytes" \
    --sign "$key" "$repo" "$(changed changed change_deb "$deb" "$deb" sh -c 'echo changed >>usr/share/doc/paytools/copyright')"
refused_publish "a .deb whose fields name another version" "paytools_9.9-1_$native.deb: its fields name it $deb" \
    --sign "$key" "$repo" "$(changed misnamed mv "$deb" "paytools_9.9-1_$native.deb")"
refused_publish "the keyring package in a release" "paytools-archive-keyring is not a package of this project's" \
    --sign "$key" "$repo" "$(changed keyring-spoof control "paytools_9.9-1_$native.deb" 's/^Package: .*/Package: paytools-archive-keyring/; s/^Version: .*/Version: 999/')"
refused_publish "a stranger's package" "stranger is not a package of this project's" \
    --sign "$key" "$repo" "$(changed stranger control "stranger_1_$native.deb" 's/^Package: .*/Package: stranger/; s/^Version: .*/Version: 1/')"
refused_publish "an architecture not released" "i386 is not a released architecture" \
    --sign "$key" "$repo" "$(changed i386 control "paytools_${release_version#*:}_i386.deb" 's/^Architecture: .*/Architecture: i386/')"
refused_publish "a release file that is a symbolic link" "$deb is not a plain file" \
    --sign "$key" "$repo" "$(changed symlink sh -c "mv $deb ../$deb.target && ln -s ../$deb.target $deb")"
refused_publish "a SHA256SUMS that names ../" "not a checksum and a plain file name" --sign "$key" "$repo" "$dotdot"
refused_publish "a SHA256SUMS that lists itself" "SHA256SUMS lists SHA256SUMS" --sign "$key" "$repo" "$self_listed"
refused_publish "a release whose SHA256SUMS another key signed" "SHA256SUMS.asc: signed by [0-9A-F]+, which is not a key of $key" \
    --sign "$key" "$repo" "$other_signed"
refused_publish "a release signed by a --trust key" "SHA256SUMS.asc: signed by [0-9A-F]+, which is not a key of $key" \
    --sign "$key" --trust "$next_key" "$repo" "$trust_signed"
refused_publish "an http:// URL without --allow-http" "an http:// URL is taken only with --allow-http" \
    --sign "$key" --url "${url/https:/http:}" "$repo"
refused_publish "a URL with a line feed" "not a URL of a host, an optional port and a path" \
    --sign "$key" --url "$url"$'\nTrusted: yes' "$repo"
refused_publish "a URL with a space" "not a URL of a host, an optional port and a path" \
    --sign "$key" --url "$url x" "$repo"
refused_publish "a key named by its e-mail" "other@example.org is not a key's full fingerprint" \
    --sign "$key" --trust other@example.org "$repo"
refused_publish "a key that expires before the Release" "--sign: $soon_key expires on [0-9-]+, before the Release" \
    --sign "$soon_key" "$repo"
refused_publish "a key that users' keyring does not hold" "--sign: $other_key is not in the published keyring" \
    --sign "$other_key" "$repo"
refused_publish "a link to elsewhere as REPO_DIR" "elsewhere links to $test, not to a generation of its own" \
    --sign "$key" "$test/elsewhere"
cp "$native_deb" "$repo/debian/pool/main/paytools_9.9-1_$native.deb"
refused_publish "a file dropped into the live pool" "pool/main/paytools_9.9-1_$native.deb is in it, but not in its signed manifest" \
    --sign "$key" "$repo"
rm "$repo/debian/pool/main/paytools_9.9-1_$native.deb"

# A key whose signing subkeys come and go: one expired, one revoked by its owner, one valid.
# gpgv says "Good signature" for what the first two signed; repository.sh, like apt, must not
# take it, and README's verification by hand must stop. Signed by the valid one, the same
# release publishes, and rpm takes the key with its revoked subkey left out.
echo "== a release signed by an expired or a revoked subkey"
past=$(($(date +%s) - 10 * 86400))
subkeys_key=$(new_key "paytools subkeys <subkeys@paytools.example.org>" cert --faked-system-time "$past")
add_subkey() { # [GPG_OPTION...]: the new signing subkey's fingerprint
    gpg --batch --passphrase '' "$@" --quick-add-key "$subkeys_key" ed25519 sign "${expiry:-1y}" 2>>"$test/gnupg.log"
    gpg --batch --with-colons --list-keys "$subkeys_key" | awk -F : '$1 == "fpr" { last = $10 } END { print last }'
}
signed_by() { # NAME SUBKEY [GPG_OPTION...]: the native release, its SHA256SUMS signed by SUBKEY alone
    rm -rf "${test:?}/$1" && cp -a "$release_folder" "$test/$1"
    resign_release "$test/$1"
    gpg --batch "${@:3}" --local-user "$2!" --armor --detach-sign "$test/$1/SHA256SUMS"
}
expired_subkey=$(expiry=2d add_subkey --faked-system-time "$past")
signed_by expired-subkey "$expired_subkey" --faked-system-time "$((past + 3600))"
revoked_subkey=$(add_subkey)
signed_by revoked-subkey "$revoked_subkey"
printf '%s\n' "key $revoked_subkey" revkey y 0 '' y save |
    gpg --batch --yes --command-fd 0 --edit-key "$subkeys_key" >>"$test/gnupg.log" 2>&1
add_subkey >/dev/null
subkey_repo=$test/subkeys-repository
by_hand=$(awk '/^## / { in_section = ($0 == "## Installing a release by hand") }
    in_section && /^```/ { block++; next } in_section && block == 1' README.md | sed "s/FINGERPRINT/$subkeys_key/g")
for case in "expired-subkey:a key of $subkeys_key that expired on [0-9-]+" "revoked-subkey:signed by a revoked subkey"; do
    must_refuse "$test/refused.log" "${case#*:}" \
        packaging/repository.sh --url "$url" --sign "$subkeys_key" "$subkey_repo" "$test/${case%%:*}" ||
        fail "repository.sh took a release signed by an ${case%%-*} subkey"
    [[ ! -e $subkey_repo ]] || fail "repository.sh refused a release signed by an ${case%%-*} subkey, but made $subkey_repo"
    (cd "$test/${case%%:*}" && must_refuse "$test/by-hand.log" "^SHA256SUMS: no valid signature" sh -euxc "$by_hand") ||
        fail "README's verification by hand took a release signed by an ${case%%-*} subkey"
done
resign_release "$test/revoked-subkey" "$subkeys_key"
(cd "$test/revoked-subkey" && sh -euxc "$by_hand") >"$test/by-hand.log" 2>&1 ||
    { cat "$test/by-hand.log" >&2; fail "README's verification by hand refused a release signed by a valid subkey"; }
publish --sign "$subkeys_key" "$subkey_repo" "$test/revoked-subkey"
echo "signed by its valid subkey, the release publishes, and README's verification takes it"

# --- README's steps, in a clean root of each suite.
readme_block() { # N: the Nth ``` block of README's "Install from the repository"
    awk -v n="$1" '/^## / { in_section = ($0 == "## Install from the repository") }
        in_section && /^```/ { block++; next } in_section && block == 2 * n - 1' README.md
}
# README's steps for apt: fetch_keys, then the keyring and the sources; they read REPO and
# FINGERPRINT, which the reader sets.
readme_apt_steps=$(readme_block 2 && readme_block 3)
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
    # With a fingerprint that is not the key's, the steps stop before they place anything.
    root_env=(REPO="$url" FINGERPRINT="$other_key")
    must_refuse "$test/$suite-readme-wrong.log" "$key: not a key that the homepage gives" \
        in_root "$suite" sh -euxc "$readme_apt_steps" || fail "README's steps in $suite took a key that was not given"
    for placed in usr/share/keyrings/paytools-archive-keyring.pgp etc/apt/sources.list.d/paytools.sources; do
        [[ ! -e $test/$suite/$placed ]] || fail "README's steps in $suite refused the key, but placed /$placed"
    done
    root_env=(REPO="$url" FINGERPRINT="$other_key $key")
    logged "$test/$suite-readme-2.log" in_root "$suite" sh -euxc "$readme_apt_steps"
    root_env=()
    ! grep -E '^(W|E): ' "$test/$suite-readme-2.log" || fail "README's steps in $suite warned"
    [[ $(installed "$suite" paytools) == "$release_version" ]] || fail "README's steps in $suite did not install $release_version"
    expect_keys "$suite" "$key"
    standard_runs_in "$suite"
    echo "$suite: paytools $release_version and its keyring installed as README says, its standard runs exact"
done

# --- What apt must refuse: apt-get update says so, and an upgrade then leaves paytools as it
# was, though each refused repository offers the next version: a changed copy of one that has
# it, or that one itself read past its Valid-Until. apt keeps the lists of its last good
# update, which offer only the version installed.
echo "== what apt must refuse"
ahead=$test/ahead-repository
publish --sign "$key" "$ahead" "$release_folder" "$next_release"
grep -qx "Version: $next_version" "$ahead/debian/dists/stable/main/binary-$native/Packages" ||
    fail "$ahead offers no $next_version: an upgrade after a refused update could not show anything"
apt_refuses() { # SUITE WHAT ERROR_PATTERN [VARIABLE=VALUE...]: those set in the root
    local suite=$1 what=$2 pattern=$3 before log=$test/refused-${2// /-}.log
    shift 3
    before=$(installed "$suite" paytools)
    root_env=("$@")
    # apt refuses by failing, or, where it has lists of an earlier update, by a warning that it
    # keeps them: what it says, and what it then upgrades, tell.
    in_root "$suite" apt-get update >"$log" 2>&1 || true
    grep -E "^[WE]: .*($pattern)" "$log" || { cat "$log" >&2; fail "apt-get update in $suite did not refuse a repository with $what"; }
    in_root "$suite" apt-get upgrade -y >>"$log" 2>&1 || true
    root_env=()
    [[ $(installed "$suite" paytools) == "$before" ]] || fail "a repository with $what changed paytools in $suite"
    echo "$suite refused: $what"
}
changed_copy() { # NAME [REPO]: a copy of REPO (REPO_DIR), served
    rm -rf "${test:?}/$1" && cp -a "$(realpath "${2:-$repo}")" "$test/$1" && serve "$test/$1"
}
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
    changed_copy changed-packages "$ahead"
    # Changed under its name and under its hash, which apt asks for by-hash.
    index=$test/changed-packages/debian/dists/stable/main/binary-$native
    hashes=$(sha256sum "$index/Packages" "$index/Packages.gz" | cut -d ' ' -f 1)
    sed -i "s/^Version: $release_version\$/Version: $release_version.1/" "$index/Packages"
    gzip -9 -n -f -k "$index/Packages"
    for file in Packages Packages.gz; do
        read -r hash
        cp --remove-destination "$index/$file" "$index/by-hash/SHA256/$hash"
    done <<<"$hashes"
    apt_refuses "$suite" "a changed Packages file" "Hash Sum mismatch|unexpected size|hash"
    changed_copy other-key "$ahead"
    resign "$test/other-key" "$other_key"
    apt_refuses "$suite" "another key" "not signed|NO_PUBKEY|Missing key|signature"
    changed_copy unsigned "$ahead"
    rm "$test/unsigned/debian/dists/stable/InRelease" "$test/unsigned/debian/dists/stable/Release.gpg"
    apt_refuses "$suite" "no signature" "not signed|no longer signed"
    serve "$ahead"
    # libfaketime shares its clock through /dev/shm, which apt's unprivileged methods must be
    # able to write to, as on a booted system.
    chmod 1777 "$test/$suite/dev/shm"
    mkdir -p "$test/$suite${faketime_library%/*}"
    cp "$faketime_library" "$test/$suite$faketime_library"
    apt_refuses "$suite" "a Release past its Valid-Until" "expired" \
        LD_PRELOAD="$faketime_library" FAKETIME="+$((valid_days * 24 + 1))h"
done
serve "$repo"

# --- Publishes stopped at the moments that matter, and read while they switch: what is
# served is a whole repository each time, and the next run completes, keeping every version.
whole() { # KEY: the served repository: its Release signed by KEY, every file it and its indexes name there
    local served=$test/www/paytools dists file
    dists=$served/debian/dists/stable
    verify_signature "$1" "$dists/InRelease" || fail "the served InRelease is not signed by $1"
    (cd "$dists" && sed -n '/^SHA256:/,/^[^ ]/s/^ \([0-9a-f]\{64\}\) *[0-9]* \(.*\)/\1  \2/p' Release | sha256sum --quiet --strict --check) ||
        fail "the served Release names a file that is not there as it says"
    while read -r file; do
        [[ -f $served/debian/$file ]] || fail "the served Packages name $file, which is not there"
    done < <(sed -n 's/^Filename: //p' "$dists"/main/binary-*/Packages)
    for file in "$served"/rpm/*/repodata/repomd.xml; do
        verify_signature "$1" "$file.asc" "$file" || fail "${file#"$served"/} is not signed by $1"
        while read -r href; do
            [[ -f ${file%/repodata/*}/$href ]] || fail "${file#"$served"/} names $href, which is not there"
        done < <(sed -n 's/.*<location href="\([^"]*\)".*/\1/p' "$file")
    done
}
echo "== while publishes switch the repository, apt-get update reads it"
# Each publish adds a key, so the keyring package and with it every Packages file change: an
# apt that read the previous InRelease asks for the previous Packages, by its hash.
serve "$ahead"
apt_update "$oldest_suite"
grep -qx 'Acquire-By-Hash: yes' "$ahead/debian/dists/stable/Release" || fail "the Release does not say Acquire-By-Hash: yes"
previous_packages=$(sha256sum <"$ahead/debian/dists/stable/main/binary-$native/Packages" | cut -d ' ' -f 1)
rm -rf "$test/previous-rpm" && mkdir "$test/previous-rpm"
for folder in "$ahead"/rpm/*/; do cp "$folder/repodata/repomd.xml" "$test/previous-rpm/$(basename "$folder").xml"; done
trusted=(--trust "$(new_key "paytools reader test <reader@paytools.example.org>")")
publish --sign "$key" "${trusted[@]}" "$ahead"
[[ -f $ahead/debian/dists/stable/main/binary-$native/by-hash/SHA256/$previous_packages ]] ||
    fail "after a publish, the previous Packages is not served by its hash"
for previous in "$test"/previous-rpm/*.xml; do
    folder=$ahead/rpm/$(basename "$previous" .xml)
    while read -r href; do
        [[ -f $folder/$href ]] || fail "after a publish, ${folder#"$ahead"/}/$href, which the previous repomd.xml names, is gone"
    done < <(sed -n 's/.*<location href="\(repodata\/[^"]*\)".*/\1/p' "$previous")
done
(
    for name in one two three; do
        trusted+=(--trust "$(new_key "paytools reader test $name <$name@paytools.example.org>")")
        packaging/repository.sh --url "$url" --sign "$key" "${trusted[@]}" "$ahead" || exit
    done
) >"$test/busy.log" 2>&1 &
busy=$!
updates=0
while kill -0 "$busy" 2>/dev/null; do
    apt_update "$oldest_suite"
    updates=$((updates + 1))
done
wait "$busy" || { cat "$test/busy.log" >&2; fail "a publish failed while apt read the repository"; }
((updates > 0)) || fail "apt-get update never ran while the publishes switched the repository"
echo "apt-get update read the repository $updates times while three publishes switched it, without a warning"
serve "$repo"

echo "== the next version published, each publish stopped at a moment that matters first"
# A run held where it matters by a command that the run uses there, which says so: just
# before the switch (sync) or just after it (mv -T).
hold() { # COMMAND WHEN: a wrapper of COMMAND that holds the run when its first argument is WHEN
    mkdir -p "$test/hold-$1"
    # shellcheck disable=SC2016 # the wrapper's own arguments
    printf '#!/bin/sh\n/bin/%s "$@" || exit\n[ "$1" != %s ] || { touch %q; sleep 60; }\n' "$1" "$2" "$test/held" >"$test/hold-$1/$1"
    chmod 0755 "$test/hold-$1/$1"
}
hold sync --file-system
hold mv -T
stopped_publish() { # SIGNAL MOMENT: a publish of the next version sent SIGNAL (with all it runs) at MOMENT
    local signal=$1 moment=$2 path=$PATH pid status=0 waited=0
    case $moment in
    before-switch) path=$test/hold-sync:$PATH ;;
    after-switch) path=$test/hold-mv:$PATH ;;
    esac
    rm -f "$test/held"
    # A process group of its own, which the signal reaches whole, as a service manager's or a
    # terminal's would; HUP, INT and TERM at their defaults (a background job ignores INT).
    PATH=$path setsid env --default-signal=HUP,INT,TERM \
        packaging/repository.sh --sign "$key" --url "$url" "$repo" "$next_release" >"$test/stopped.log" 2>&1 &
    pid=$!
    case $moment in
    *s) sleep "${moment%s}" ;;
    *) until [[ -e $test/held ]] || ! kill -0 "$pid" 2>/dev/null || ((waited++ > 600)); do sleep 0.1; done ;;
    esac
    kill "-$signal" -- "-$pid" 2>/dev/null || true
    { wait "$pid" || status=$?; } 2>/dev/null # bash's own word that it was killed
    [[ $moment == *s || -e $test/held ]] || { cat "$test/stopped.log" >&2; fail "the publish never reached the moment $moment"; }
    whole "$key"
    apt_update "$oldest_suite"
    case $status in
    0) echo "done before $moment: the served repository is whole, apt takes it" ;;
    129 | 130 | 137 | 143) echo "SIG$signal $moment: the served repository is whole, apt takes it" ;;
    *) cat "$test/stopped.log" >&2 && fail "the publish to be stopped by SIG$signal $moment failed by itself" ;;
    esac
}
for stop in "KILL 1s" "TERM before-switch" "KILL after-switch" "TERM after-switch" "HUP after-switch" "INT after-switch"; do
    read -r signal moment <<<"$stop"
    stopped_publish "$signal" "$moment"
done
publish --sign "$key" "$repo" "$next_release"
whole "$key"
leftovers=("$test"/.repository.gen.*)
[[ ${#leftovers[@]} == 1 && $(realpath "$repo") == "${leftovers[0]}" ]] ||
    fail "after a whole run, more than the served generation is left: ${leftovers[*]##*/}"
for version in "$release_version" "$next_version"; do
    grep -qx "Version: $version" "$repo/debian/dists/stable/main/binary-$native/Packages" ||
        fail "after the stopped runs, the repository no longer offers $version"
done
apt_update "$oldest_suite"
echo "the next run completed, keeping every version, and left only the generation it serves"

echo "== apt-get upgrade brings the next version"
for suite in "${suites[@]}"; do
    upgrade "$suite"
    [[ $(installed "$suite" paytools) == "$next_version" ]] || fail "apt-get upgrade in $suite did not bring $next_version"
    standard_runs_in "$suite"
    echo "$suite: upgraded to $next_version"
done

echo "== a change of key: the next key trusted, users upgrade, then it signs"
publish --sign "$key" --trust "$next_key" "$repo"
refused_publish "a run that leaves the next key out before it signs" "$next_key is the next key in the users' keyring" \
    --sign "$key" "$repo"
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

# --- dnf, with the .repo and the key as README's steps write and fetch them, where README puts
# them; rpm -K.
echo "== dnf"
dnf=$test/dnf
mkdir -p "$dnf/root"
# README's steps for dnf, on this machine (dnf reads a file:// gpgkey there, not in its
# --installroot) as far as dnf install: no RPM distribution runs here. The key now signing is
# the next one.
placed=(/etc/pki/rpm-gpg/RPM-GPG-KEY-paytools /etc/yum.repos.d/paytools.repo)
for file in "${placed[@]}"; do [[ ! -e $file ]] || fail "this machine has a $file already"; done
trap 'rm -f "${placed[@]}"; kill "$(cat "$test/nginx.pid")" 2>/dev/null || true' EXIT
mkdir -p /etc/pki/rpm-gpg /etc/yum.repos.d
readme_dnf_steps="dnf() { :; }
$(readme_block 2 && readme_block 4)"
readme_dnf() { env REPO="$url" FINGERPRINT="$1" CURL_CA_BUNDLE="$test/ca.crt" sh -euxc "$readme_dnf_steps"; } # FINGERPRINT
must_refuse "$dnf/readme-wrong.log" "$next_key: not a key that the homepage gives" readme_dnf "$key" ||
    fail "README's steps for dnf took a key that was not given"
for file in "${placed[@]}"; do [[ ! -e $file ]] || fail "README's steps for dnf refused the key, but placed $file"; done
logged "$dnf/readme.log" readme_dnf "$next_key"
dnf_query() { # CACHE: the versions of paytools that dnf finds, with a cache of its own
    dnf -y -q --setopt=reposdir=/etc/yum.repos.d --setopt=cachedir="$dnf/$1" --installroot="$dnf/root" \
        --releasever=/ --setopt=paytools.skip_if_unavailable=False --setopt=paytools.sslcacert="$test/ca.crt" \
        repoquery paytools
}
dnf_query cache >"$dnf/query" 2>"$dnf/query.log" || { cat "$dnf/query.log"; fail "dnf did not read the repository"; }
cat "$dnf/query"
grep -q "^paytools-0:${next_version%-*}-1\." "$dnf/query" || fail "dnf did not find paytools ${next_version%-*}"
dnf_refuses() { # WHAT PATTERN
    must_refuse "$dnf/refused.log" "$2" dnf_query "cache-${1// /-}" || fail "dnf took a repository with $1, or failed for another reason"
}
changed_copy changed-repomd
for file in "$test"/changed-repomd/rpm/*/repodata/repomd.xml; do echo "<!-- changed -->" >>"$file"; done
dnf_refuses "a repomd.xml changed after signing" "repomd.xml GPG signature verification error: Bad GPG signature"
changed_copy other-key-repomd
for file in "$test"/other-key-repomd/rpm/*/repodata/repomd.xml; do
    gpg --batch --yes --local-user "$other_key" --armor --detach-sign --output "$file.asc" "$file"
done
dnf_refuses "repomd.xml signed by another key" "repomd.xml GPG signature verification error"
changed_copy no-repomd-signature
rm "$test"/no-repomd-signature/rpm/*/repodata/repomd.xml.asc
dnf_refuses "no repomd.xml.asc" "repomd.xml.asc"
serve "$repo"
rpm_k() { rpmkeys --dbpath "$dnf/rpmdb" --define '_pkgverify_level signature' -K "$@"; }
rpmkeys --dbpath "$dnf/rpmdb" --import "$repo/RPM-GPG-KEY-paytools"
rpm_k "$repo"/rpm/*/*.rpm >"$dnf/rpm-k.log" || { cat "$dnf/rpm-k.log"; fail "rpm -K refused a published .rpm"; }
for rpm in "$release_folder"/paytools-[0-9]*.rpm; do [[ $rpm == *.src.rpm ]] || break; done
rpm=${rpm##*/}
published=$(echo "$repo"/rpm/*/"$rpm")
cp "$published" "$dnf/changed.rpm"
printf 'x' | dd of="$dnf/changed.rpm" bs=1 seek=$(($(stat -c %s "$dnf/changed.rpm") - 100)) conv=notrunc status=none
# PATTERN is what rpm -K says of each: no signature at all, or a signature that does not match.
for case in "unsigned;SIGNATURES NOT OK;$release_folder/$rpm" "changed after signing;(SIGNATURES|DIGESTS?) NOT OK;$dnf/changed.rpm"; do
    IFS=';' read -r what pattern file <<<"$case"
    must_refuse "$dnf/rpm-k.log" "$pattern" rpm_k "$file" || fail "rpm -K passed an .rpm $what"
done
echo "repository: every check passed"
