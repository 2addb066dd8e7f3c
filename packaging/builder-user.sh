#!/usr/bin/env bash
# Makes USER an unprivileged system user who can run sbuild's and autopkgtest's unshare mode: a
# home of its own under /var/lib and subordinate user and group ids, as useradd gives them
# (--add-subids-for-system: SUB_UID_COUNT and SUB_GID_COUNT of login.defs, past every range
# given so far). A USER already there is left as it is, and refused if it has no subordinate
# ids (useradd gives them only to a user it makes). sbuild-adduser does not do this: it adds a
# user to the sbuild group, which only sbuild's schroot mode uses. What this script adds to
# useradd is only that a second run does nothing. As root:
#   packaging/builder-user.sh USER
set -euo pipefail
shopt -s inherit_errexit

(($# == 1)) || { echo "usage: packaging/builder-user.sh USER" >&2; exit 2; }
# shellcheck source=packaging/lib.sh
source "$(dirname "$0")/lib.sh"
user=$1
id "$user" >/dev/null 2>&1 || useradd --system --add-subids-for-system --create-home --home-dir "/var/lib/$user" \
    --shell /usr/sbin/nologin "$user"
{ getsubids "$user" && getsubids -g "$user"; } >/dev/null 2>&1 ||
    die "$user has no subordinate user or group ids: give them with usermod --add-subuids FIRST-LAST --add-subgids FIRST-LAST"
