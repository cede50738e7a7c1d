#!/usr/bin/env bash
# Runs one command inside the fresh network and process namespaces that
# namespace.js made with unshare: lo up, a veth pair with 10.200.0.1/24 and
# the default route on it (so WebRTC finds a candidate address and nothing
# leaves the namespace), a resolver address behind that route, and an X
# server of its own. This script is the namespace's first process: when it
# ends, everything started inside ends with it.
set -euo pipefail

ip link set lo up
ip link add tw-e2e0 type veth peer name tw-e2e1
# No IPv6 on the pair: with no IPv6 route out nothing could leave that way,
# and the kernel's own solicitations there would only fill the egress record.
for dev in tw-e2e0 tw-e2e1; do
  f=/proc/sys/net/ipv6/conf/$dev/disable_ipv6
  if [ -w "$f" ]; then echo 1 >"$f"; fi
done
ip addr add 10.200.0.1/24 dev tw-e2e0
ip link set tw-e2e0 up
ip link set tw-e2e1 up
# A dead end: the default route's gateway is the far end of the pair, which
# has no address and forwards nothing. Whatever tries to leave is sent there
# whole (no address lookup first) and ends there, where the egress recorder
# (egress.js) sees it.
ip link set tw-e2e1 address 02:00:0a:c8:00:fe
ip neigh replace 10.200.0.254 lladdr 02:00:0a:c8:00:fe dev tw-e2e0 nud permanent
ip route add default via 10.200.0.254 dev tw-e2e0

# The X server's socket folder is the namespace's own (the mount namespace
# is private), so that side by side namespaces never see each other's
# displays; besides it only the resolver file below is. /tmp itself stays
# as it is: the checkout may live there.
# Xvfb runs without a lock file: it would name a process id, which means
# nothing across process namespaces.
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
# Xvfb compiles its keymap into /var/lib/xkb/server-<display>.xkm: every
# namespace's server is display 0, and one that starts while another's file
# is there fails (the file is made exclusive) and exits. Each namespace gets
# that folder of its own.
mkdir -p /var/lib/xkb
mount -t tmpfs tmpfs /var/lib/xkb

# The test's temporary profiles go into a folder of this run, removed when
# the run ends.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-e2e.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

# Name lookups go to a server behind the dead end, so that they show there
# too where the host's resolver listens on its own loopback.
echo "nameserver 10.200.1.53" >"$TMPDIR/resolv.conf"
mount --bind "$TMPDIR/resolv.conf" /etc/resolv.conf ||
  echo "netns.sh: /etc/resolv.conf stays the host's" >&2

# Xvfb picks a free display number itself and writes it to fd 3.
displayfile=$(mktemp)
xvfblog="$TMPDIR/xvfb.log"
Xvfb -displayfd 3 -nolock -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" 2>"$xvfblog" &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$displayfile" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "netns.sh: Xvfb did not start:" >&2; tail -n 5 "$xvfblog" >&2; exit 1; }
  sleep 0.05
done
display=$(head -n1 "$displayfile")
rm -f "$displayfile"
[ -n "$display" ] || { echo "netns.sh: Xvfb named no display" >&2; exit 1; }
export DISPLAY=":$display"

status=0
"$@" || status=$?
kill -TERM "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
exit "$status"
