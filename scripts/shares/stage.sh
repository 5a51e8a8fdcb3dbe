#!/usr/bin/env bash
# The test stage on real network shares: Debian's samba serves two folders of the build folder
# on the loopback (127.0.0.1), in a network and mount namespace of the stage's own, so that
# nothing outside sees the server, its port or its mounts; the shares are mounted the ways a
# Debian desktop reaches a Windows share without the kernel's CIFS:
#   gvfs      `gio mount smb://127.0.0.1/share` in a private D-Bus session, the user's name and
#             password answered on its standard input; the files appear in the FUSE folder
#             $XDG_RUNTIME_DIR/gvfs/smb-share:server=127.0.0.1,share=share (gvfsd-fuse)
#   smbnetfs  a FUSE mount of the network, the share at MOUNT/127.0.0.1/share
# and the engine's share tests of a build run on them (those whose full name starts with
# "Share" but for the kernel's CIFS, which the virtual machines test; $HALDRIN_SHARES_FILTER to
# change it), each share's folder handed to them in
# HALDRIN_SHARE_GVFS and HALDRIN_SHARE_SMBNETFS.
#   stage.sh [BUILD]    BUILD defaults to build/ci; its tests/engine/haldrin_engine_tests runs
# samba's configuration, passwords, state, locks, logs and pid file, the D-Bus session, the
# runtime folder and the mount points all lie in BUILD/shares; the system's /etc/samba and its
# services are not used. Everything started is stopped by its pid and every mount undone at the
# end, also after a failure. The stage fails when a test fails or skips, or when a share cannot
# be mounted; where this machine cannot run it at all (not root, samba, gvfs or smbnetfs not
# installed, no /dev/fuse, no namespaces), it says why and passes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

skip() {
    echo "shares stage: SKIPPED: $*"
    exit 0
}
fail() {
    echo "shares stage: FAILED: $*" >&2
    exit 1
}

if [[ ${1:-} != --inside ]]; then
    build=$(cd "${1:-$root/build/ci}" 2>/dev/null && pwd) || fail "no build folder ${1:-build/ci}"
    program=$build/tests/engine/haldrin_engine_tests
    [[ -x $program ]] || fail "no test program $program"
    [[ $(id -u) == 0 ]] || skip "samba on the loopback of a namespace of its own and the FUSE mounts need root"
    for tool in smbd smbpasswd smbclient gio dbus-daemon smbnetfs fusermount fusermount3 unshare ip; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
    done
    [[ -x /usr/libexec/gvfsd && -x /usr/libexec/gvfsd-fuse && -x /usr/libexec/gvfsd-smb ]] ||
        skip "gvfs' daemons are not installed (scripts/setup.sh installs gvfs-backends and gvfs-fuse)"
    [[ -c /dev/fuse ]] || skip "this machine has no /dev/fuse"
    unshare --net --mount --propagation private true 2>/dev/null ||
        skip "this machine gives no network and mount namespace of its own (unshare)"
    # A namespace of its own: samba's port 445 on a loopback no one else shares, and mounts that
    # go when it goes.
    exec unshare --net --mount --propagation private bash "$0" --inside "$build" "$program"
fi

build=$2
program=$3
work=$build/shares
# The kernel's CIFS (the rows "…/Cifs") is tested in the virtual machines (scripts/vm/stage.sh).
filter=${HALDRIN_SHARES_FILTER:-Share*:-*/Cifs}
user=$(id -un)
password=haldrin-share-$$
start=$SECONDS

ip link set lo up || fail "the namespace's loopback does not come up"
# A desktop's locale: smbnetfs converts names by the locale's character set, and in the C
# locale refuses every name with a character past ASCII.
export LANG=C.UTF-8
unset LC_ALL LC_CTYPE

# The mounts of this stage, and the daemons it started, each in a session of its own (setsid):
# smbnetfs signals its whole process group when it stops, and the services the bus starts
# (gvfsd and its helpers) leave their parent, but all stay in the session they were started in.
pids=()
mounts=()
# session PID: every process of the session that PID leads.
session() {
    ps -eo pid=,sid= | awk -v sid="$1" '$2 == sid { print $1 }'
}
cleanup() {
    local rc=$? pid mount i
    if [[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
        timeout 20 gio mount -u smb://127.0.0.1/share >/dev/null 2>&1
    fi
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        mount=${mounts[i]}
        if grep -q " $mount " /proc/self/mountinfo; then
            fusermount3 -u "$mount" 2>/dev/null || fusermount -u "$mount" 2>/dev/null ||
                umount -l "$mount" 2>/dev/null
        fi
    done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        for pid in $(session "${pids[i]}"); do kill "$pid" 2>/dev/null; done
    done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            [[ -z $(session "${pids[i]}") ]] && break
            sleep 0.2
        done
        for pid in $(session "${pids[i]}"); do kill -KILL "$pid" 2>/dev/null; done
    done
    if grep -q " $work/" /proc/self/mountinfo; then
        echo "shares stage: FAILED: left mounted: $(grep " $work/" /proc/self/mountinfo)" >&2
        rc=1
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

rm -rf "$work" && mkdir -p "$work"/{samba/{private,lock,state,cache,pid,ncalrpc,log},served/share,served/other,home/.smb,run,bus,netfs,state}
chmod 700 "$work/run" "$work/home/.smb"
# samba checks that its folders of sockets and state are its own, closed to others.
chmod 755 "$work" "$work/served"
chmod 777 "$work/served/share" "$work/served/other"

conf=$work/samba/smb.conf
cat >"$conf" <<EOF
[global]
  netbios name = HALDRINTEST
  workgroup = WORKGROUP
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  passdb backend = tdbsam:$work/samba/private/passdb.tdb
  private dir = $work/samba/private
  lock directory = $work/samba/lock
  state directory = $work/samba/state
  cache directory = $work/samba/cache
  pid directory = $work/samba/pid
  ncalrpc dir = $work/samba/ncalrpc
  log file = $work/samba/log/smbd.log
  max log size = 0
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  usershare path =
  map to guest = never
  restrict anonymous = 2
[share]
  path = $work/served/share
  read only = no
[other]
  path = $work/served/other
  read only = no
EOF
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$conf" -a -s "$user" >/dev/null ||
    fail "smbpasswd could not add $user"
setsid smbd --foreground --no-process-group --debug-stdout -s "$conf" -l "$work/samba/log" </dev/null >"$work/samba/log/stdout" 2>&1 &
pids+=($!)
echo "${pids[-1]}" >"$work/samba/pid/stage.pid"
for _ in $(seq 50); do
    smbclient -s "$conf" -U "$user%$password" //127.0.0.1/share -c ls >/dev/null 2>&1 && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "smbd stopped: $(tail -5 "$work/samba/log/stdout")"
    sleep 0.2
done
smbclient -s "$conf" -U "$user%$password" //127.0.0.1/share -c ls >/dev/null 2>&1 ||
    fail "smbd does not answer on 127.0.0.1:445 ($work/samba/log)"

# The clients (gvfs' and smbnetfs' libsmbclient) read the system's smb.conf and then the user's:
# theirs keeps their caches and logs in the stage's folders too.
mkdir -p "$work"/client/{lock,state,cache,private,ncalrpc}
cat >"$work/home/.smb/smb.conf" <<EOF
[global]
  lock directory = $work/client/lock
  state directory = $work/client/state
  cache directory = $work/client/cache
  private dir = $work/client/private
  ncalrpc dir = $work/client/ncalrpc
  log file = $work/client/log
EOF

# gvfs in a D-Bus session of its own; gvfsd and gvfsd-fuse are started by the bus, with its
# environment: the runtime folder and home of the stage.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state
export GIO_USE_VOLUME_MONITOR=unix
setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus/socket" \
    </dev/null >"$work/bus/log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus/socket
for _ in $(seq 50); do
    [[ -S $work/bus/socket ]] && break
    sleep 0.1
done
mounts+=("$XDG_RUNTIME_DIR/gvfs")
printf '%s\n%s\n%s\n' "$user" WORKGROUP "$password" |
    timeout 60 gio mount smb://127.0.0.1/share >"$work/gio-mount.log" 2>&1 ||
    fail "gio mount smb://127.0.0.1/share: $(tail -3 "$work/gio-mount.log")"
gvfs_share=$XDG_RUNTIME_DIR/gvfs/smb-share:server=127.0.0.1,share=share
for _ in $(seq 50); do
    [[ -d $gvfs_share ]] && break
    sleep 0.2
done
[[ -d $gvfs_share ]] || fail "gvfs mounted the share but $gvfs_share does not appear"

# smbnetfs, with the user's name and password in its own configuration.
printf 'auth "%s" "%s"\n' "$user" "$password" >"$HOME/.smb/smbnetfs.conf"
chmod 600 "$HOME/.smb/smbnetfs.conf"
mounts+=("$work/netfs")
setsid smbnetfs "$work/netfs" -f </dev/null >"$work/smbnetfs.log" 2>&1 &
pids+=($!)
netfs_share=$work/netfs/127.0.0.1/share
for _ in $(seq 50); do
    [[ -d $netfs_share ]] && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "smbnetfs stopped: $(tail -3 "$work/smbnetfs.log")"
    sleep 0.2
done
[[ -d $netfs_share ]] || fail "smbnetfs mounted but $netfs_share does not appear"

echo "shares stage: samba on 127.0.0.1:445, mounted through gvfs ($gvfs_share) and smbnetfs ($netfs_share) in $((SECONDS - start)) s"
export HALDRIN_SHARE_GVFS=$gvfs_share HALDRIN_SHARE_SMBNETFS=$netfs_share
export HALDRIN_SHARE_SERVED=$work/served/share
# The server's pid, for the tests that stop it (SIGSTOP) as a server that stops answering: they
# run one at a time here, so that no other test meets the stopped server.
export HALDRIN_SHARE_SERVER_PID_FILE=$work/samba/pid/stage.pid
# The tests (or a command to try by hand on the mounted shares) run in the background, so that a
# signal to the stage stops them and undoes everything at once.
log=$work/tests.log
if [[ -n ${HALDRIN_SHARES_COMMAND:-} ]]; then
    setsid bash -c "$HALDRIN_SHARES_COMMAND" &
else
    setsid "$program" --gtest_filter="$filter" >"$log" 2>&1 &
fi
pids+=($!)
wait "${pids[-1]}"
status=$?
[[ -z ${HALDRIN_SHARES_COMMAND:-} ]] || exit "$status"
grep -E '^\[  (FAILED|SKIPPED) ' "$log" | sort -u
tail -4 "$log"
if ((status != 0)); then
    fail "a test failed on the shares ($log)"
fi
if grep -q '^\[  SKIPPED \] [^0-9]' "$log"; then
    fail "a test skipped although the shares were mounted ($log)"
fi
grep -q '^\[  PASSED  \] [1-9]' "$log" || fail "no test ran on the shares ($log)"
echo "shares stage: passed in $((SECONDS - start)) s"
