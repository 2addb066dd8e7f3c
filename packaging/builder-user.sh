#!/usr/bin/env bash
# Makes USER an unprivileged system user who can run sbuild's and autopkgtest's unshare mode:
# a home of its own under /var/lib and 65536 subordinate user and group ids past every range
# given so far. Does nothing for what is already there. As root:
#   packaging/builder-user.sh USER
set -euo pipefail
shopt -s inherit_errexit

(($# == 1)) || { echo "usage: packaging/builder-user.sh USER" >&2; exit 2; }
user=$1
id "$user" >/dev/null 2>&1 ||
    useradd --system --create-home --home-dir "/var/lib/$user" --shell /usr/sbin/nologin "$user"
touch /etc/subuid /etc/subgid
first=$(awk -F : 'BEGIN { end = 100000 } $2 + $3 > end { end = $2 + $3 } END { print end }' \
    /etc/subuid /etc/subgid)
for file in /etc/subuid /etc/subgid; do
    grep -q "^$user:" "$file" || echo "$user:$first:65536" >>"$file"
done
