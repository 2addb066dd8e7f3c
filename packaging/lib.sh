# What the release scripts and CI's stages share. Sourced:
#   source packaging/lib.sh
# Messages name the script that sourced it.
# shellcheck shell=bash disable=SC2034 # what it sets is read by the scripts that source it
[[ -z ${lib_me:-} ]] || return 0 # sourced already

lib_me=$(basename "$0" .sh)
lib_source=$(realpath "${BASH_SOURCE[0]%/*}/..") # the checkout
# The Debian suites that the packages support, from packaging/project.py: the project's facts
# are Python's, and every script that sources this file asks them.
[[ -x /usr/bin/python3 ]] || { echo "$lib_me: needs /usr/bin/python3 (apt-get install python3)" >&2; exit 1; }
lib_suites=$("$lib_source/packaging/project.py" suite oldest newest)
read -r oldest_suite newest_suite <<<"$lib_suites"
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

# Stops the script with exit status 1: LOG's contents first when given, then MESSAGE, after the
# script's name, on standard error.
die() { # [--log LOG] MESSAGE...
    [[ $1 != --log ]] || { cat "$2" >&2; shift 2; }
    echo "$lib_me: $*" >&2
    exit 1
}

home_of() { getent passwd "$1" | cut -d : -f 6; } # USER: its home folder, from the user database

# Runs COMMAND as USER, in the current folder, with USER's own group and groups, HOME, USER and
# LOGNAME, VAR=VALUE set, the rest of the caller's environment kept. As root. setpriv, not
# runuser: runuser opens a PAM session, which resets the caller's resource limits.
as_user() { # USER [VAR=VALUE...] COMMAND...
    local user=$1 group home
    group=$(id -g "$user") && home=$(home_of "$user") || return
    shift
    setpriv --reuid="$user" --regid="$group" --init-groups env HOME="$home" USER="$user" LOGNAME="$user" "$@"
}

# FIELD (Version, Timestamp, Maintainer...) of the newest entry of packaging/debian/changelog,
# in the checkout that is the current folder (a clone's, for one that is edited).
changelog() { dpkg-parsechangelog -l packaging/debian/changelog -S "$1"; } # FIELD

native_arch() { dpkg --print-architecture; }
is_native() { [[ $1 == "$(native_arch)" ]]; } # ARCH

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
