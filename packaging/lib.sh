# What the release scripts, CI's stages and the benchmark share. Sourced:
#   source packaging/lib.sh
# Messages name the script that sourced it.
# shellcheck shell=bash disable=SC2034 # what it sets is read by the scripts that source it
[[ -z ${lib_me:-} ]] || return 0 # sourced already

# The Debian releases: the oldest supported, which the packages are built in, and the newest.
oldest_suite=bookworm newest_suite=trixie

lib_me=$(basename "$0" .sh)
lib_source=$(realpath "${BASH_SOURCE[0]%/*}/..") # the checkout
lib_missing=()
need() { # PACKAGE COMMAND...: notes each command not found, with the package that has it
    local package=$1 command
    shift
    for command; do
        command -v "$command" >/dev/null || lib_missing+=("$command ($package)")
    done
}
report_missing() { # exits 1 naming every command that need noted
    ((${#lib_missing[@]} == 0)) && return
    echo "$lib_me: missing: ${lib_missing[*]}" >&2
    echo "$lib_me: install the packages named in brackets (apt-get install ...)" >&2
    exit 1
}
require() { need "$@" && report_missing; } # PACKAGE COMMAND...

native_arch() { dpkg --print-architecture; }
is_native() { [[ $1 == "$(native_arch)" ]]; } # ARCH

fingerprint_of() { # KEY: the fingerprint of KEY's primary key in gpg's keyring, or fails
    local listing
    listing=$(gpg --batch --with-colons --list-keys "$1" 2>/dev/null) || return 1
    awk -F : '$1 == "fpr" { print $10; found = 1; exit } END { exit !found }' <<<"$listing"
}

# Whether SIGNATURE is a good signature of FILE by the key FINGERPRINT (a primary key's, in
# gpg's keyring), judged as apt judges: by gpgv's status lines, not by its exit status, which
# is 0 for a signature by a revoked or expired subkey. Says why it refuses; FILE is left out
# for a clearsigned SIGNATURE.
verify_signature() { # FINGERPRINT SIGNATURE [FILE]
    local fingerprint=${1^^} signature=$2 keyring status field expired=0 why=''
    keyring=$(mktemp)
    gpg --batch --export "$fingerprint" >"$keyring" 2>/dev/null || true
    if [[ -s $keyring ]]; then
        status=$(gpgv --status-fd 1 --keyring "$keyring" "${@:2}" 2>/dev/null) || true
    else
        why="gpg has no key $fingerprint to check it with"
    fi
    rm -f "$keyring"
    while [[ -z $why ]] && read -r -a field; do
        case ${field[1]} in
        KEYEXPIRED) expired=${field[2]} ;;
        BADSIG) why="a bad signature by ${field[2]}: what it signs changed after it was signed" ;;
        ERRSIG) if [[ ${field[7]} == 9 ]]; then why="signed by ${field[2]}, which is not a key of $fingerprint"
            else why="a signature by ${field[2]} that gpgv cannot check (error ${field[7]})"; fi ;;
        EXPSIG) why="a signature by ${field[2]} that has expired" ;;
        EXPKEYSIG) why="signed by ${field[2]}, a key of $fingerprint that expired on $(date -u -d "@$expired" +%F)" ;;
        REVKEYSIG) why="signed by a revoked subkey ${field[2]} of $fingerprint" ;;
        VALIDSIG) [[ ${field[11]:-} == "$fingerprint" ]] ||
            why="signed by ${field[2]}, whose primary key is ${field[11]:-not known}, not $fingerprint" ;;
        esac
    done < <(grep '^\[GNUPG:\] ' <<<"${status:-}")
    # Taken only with both GOODSIG and VALIDSIG, as apt takes it: the cases above name why
    # another is refused, but a status gpgv may add is not taken for good by being unnamed.
    [[ -n $why ]] || { grep -q '^\[GNUPG:\] GOODSIG ' <<<"${status:-}" &&
        grep -q '^\[GNUPG:\] VALIDSIG ' <<<"${status:-}"; } ||
        why="no good signature (GOODSIG and VALIDSIG) that gpgv could check"
    [[ -z $why ]] && return 0
    echo "$lib_me: ${signature##*/}: $why" >&2
    return 1
}

# COMMAND... must fail and say what matches PATTERN (grep -E) on its standard output or error,
# both kept in LOG: prints the line that says it; otherwise shows LOG and fails, saying which.
must_refuse() { # LOG PATTERN COMMAND...
    local log=$1 pattern=$2 said
    shift 2
    if "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "$lib_me: not refused: $*" >&2
        return 1
    fi
    if ! said=$(grep -E -m 1 -e "$pattern" "$log"); then
        cat "$log" >&2
        echo "$lib_me: refused, but without saying /$pattern/: $*" >&2
        return 1
    fi
    echo "refused: $said"
}

# The rows of packaging/architectures whose column WHERE matches PATTERN (grep -E; . for all),
# each as the named COLUMNs, by the names of its header line. Fails naming a column it lacks,
# or when no row matches.
architectures() { # WHERE PATTERN COLUMN...
    awk -v me="$lib_me: packaging/architectures" -v where="$1" -v pattern="$2" -v wanted="${*:3}" '
        function refuse(why) { print me ": " why > "/dev/stderr"; failed = 1; exit 1 }
        /^# debian / { for (i = 2; i <= NF; i++) column[$i] = i - 1
            n = split(wanted " " where, names, " ")
            for (i = 1; i <= n; i++) if (!(names[i] in column)) refuse("no column " names[i])
            n--; next }
        /^#/ || NF == 0 { next }
        !n { refuse("no header line (# debian ...) before its rows") }
        $column[where] ~ pattern { line = $column[names[1]]
            for (i = 2; i <= n; i++) line = line " " $column[names[i]]
            print line; found = 1 }
        END { if (!failed && !found) refuse("no row whose " where " matches " pattern) }
    ' "$lib_source/packaging/architectures"
}

# A release changed for a test: its SHA256SUMS made again over every file but the signatures,
# and signed by KEY when one is named, so that only what the test changed is wrong with it.
resign_release() { # DIR [KEY]
    (
        cd "$1" || exit 1
        rm -f SHA256SUMS SHA256SUMS.asc
        local file files=() sums
        for file in *; do [[ $file == *.asc ]] || files+=("$file"); done
        sums=$(sha256sum -- "${files[@]}") || exit 1
        printf '%s\n' "$sums" >SHA256SUMS
        [[ -z ${2:-} ]] || gpg --batch --yes --local-user "$2" --armor --detach-sign SHA256SUMS
    )
}

# A .deb changed for a test: COMMAND runs in its unpacked tree, whose md5sums are made again.
# Each step's failure fails it, OUT unwritten, where set -e is off too (in an if, after ||).
change_deb() { # DEB OUT COMMAND...
    local deb=$1 out=$2 tree status=0
    shift 2
    tree=$(mktemp -d) || return
    { dpkg-deb -R "$deb" "$tree" && (cd "$tree" && "$@") &&
        (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
            xargs -0 md5sum >DEBIAN/md5sums) &&
        dpkg-deb --root-owner-group -b "$tree" "$out" >/dev/null; } || status=$?
    rm -rf "$tree"
    ((status == 0)) || echo "$lib_me: change_deb: $deb not changed: exit status $status: $*" >&2
    return "$status"
}

# The one file of a release folder that GLOB names (paytools_*.dsc, paytools-dbgsym_*.deb), or
# a failure that says it is not there.
release_file() { # RELEASE_DIR GLOB
    local files
    mapfile -t files < <(compgen -G "$1/$2")
    ((${#files[@]} == 1)) || { echo "$lib_me: $1 holds ${#files[@]} files $2, not one" >&2; return 1; }
    echo "${files[0]}"
}

# The version of the fuzz preset's clang, whose clang-format and clang-tidy lint.
fuzz_clang() { sed -n 's/.*"CMAKE_CXX_COMPILER": "clang++-\([0-9]*\)".*/\1/p' "$lib_source/CMakePresets.json"; }
# The standard runs of the three programs (packaging/debian/tests/programs, which compares them
# with tests/expected), each program started by COMMAND..., in which {} stands for its name.
# Their report goes to LOG.
standard_runs() { # LOG COMMAND...
    local log=$1 work program word status=0
    shift
    work=$(mktemp -d)
    mkdir "$work/bin" "$work/tmp"
    for program in paycalc themecue greeter; do
        {
            printf '#!/bin/sh\nexec'
            for word; do printf ' %q' "${word//\{\}/$program}"; done
            printf ' "$@"\n'
        } >"$work/bin/$program"
        chmod 0755 "$work/bin/$program"
    done
    (cd "$lib_source" && PATH="$work/bin:$PATH" AUTOPKGTEST_TMP="$work/tmp" packaging/debian/tests/programs) \
        >"$log" 2>&1 || status=$?
    rm -rf "$work"
    return "$status"
}
