#!/usr/bin/env bash
# The README's two commands on a machine that has never seen the project: a
# fresh Debian bookworm root from mmdebstrap (minbase with git, make,
# ca-certificates and sudo, nothing else), a new user with sudo, a clone of
# this checkout's committed branch with ../shared beside it, and in it, as
# that user, `make run` until the server listens (then Ctrl-C's SIGINT), and
# `make test`. Everything else those commands need they must install
# themselves, through sudo and apt-get.
#
#   scripts/fresh-machine-test.sh [REF]     (root; REF defaults to HEAD)
#
# The root shares the machine's network (apt-get needs Debian's archive), so
# port 8080 must be free here; it gets mount and PID namespaces of its own and
# becomes their root. The user is no root there, so scripts/netns.sh finds no
# private network namespace and the black-box tests bind loopback's ports.
# JOBS=N is handed to make (default: all cores). KEEP=1 keeps the work folder. Long: the downloads and the whole of
# `make test`; each step's time is printed, the total last.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
ref=${1:-HEAD}

if [[ "${1:-}" == "--inside" ]]; then
  # PID 1 of private mount and PID namespaces: $2 is the root prepared below.
  # The root becomes the namespace's real root (pivot_root, not chroot), so
  # that Chromium's sandbox can make its user namespaces there as it does on
  # a real machine.
  root=$2
  mount --make-rprivate /
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  install -m 0755 "$checkout/scripts/fresh-machine-test.sh" "$root/root/fresh-machine-test.sh"
  cd "$root"
  mkdir -p .oldroot
  pivot_root . .oldroot
  cd /
  umount -l /.oldroot
  rmdir /.oldroot
  exec /bin/bash /root/fresh-machine-test.sh --steps
fi

if [[ "${1:-}" == "--steps" ]]; then
  # Inside the fresh root, with only its own tools and what the steps install.
  home=/home/newcomer
  as_user() {
    /usr/bin/env -i HOME=$home USER=newcomer LOGNAME=newcomer LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
      TERM=dumb ${JOBS:+JOBS=$JOBS} /usr/bin/setpriv --reuid=newcomer --regid=newcomer --init-groups \
      /bin/bash -c "cd ~/quorvane && $1"
  }
  step() {
    local start=$SECONDS
    echo "== $1"
    shift
    "$@"
    echo "== took $((SECONDS - start)) s"
  }
  server_pid() {
    # This PID namespace holds only the processes of this test.
    local p
    for p in /proc/[0-9]*; do
      [[ "$(cat "$p/comm" 2>/dev/null)" == quorvane ]] && echo "${p#/proc/}"
    done
  }
  run_until_listening() {
    as_user 'exec make run' >$home/run.log 2>&1 &
    local pid=$! i
    for i in $(seq 3600); do
      grep -q "Listening on :8080" $home/run.log && break
      kill -0 "$pid" 2>/dev/null || { tail -40 $home/run.log; echo "FAIL: make run ended"; return 1; }
      sleep 1
    done
    grep "Listening on :8080" $home/run.log || { tail -40 $home/run.log; echo "FAIL: no Listening line"; return 1; }
    exec 3<>/dev/tcp/127.0.0.1/8080
    printf 'GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
    echo "\"/\" answered: $(head -1 <&3)"
    exec 3<&-
    # What Ctrl-C in the terminal does: SIGINT to the server.
    kill -INT $(server_pid)
    local rc=0
    wait "$pid" || rc=$?
    tail -2 $home/run.log
    [[ $rc -eq 0 ]] || { echo "FAIL: make run ended with status $rc after SIGINT"; return 1; }
  }
  run_tests() {
    local rc=0
    as_user 'make test' >$home/test.log 2>&1 || rc=$?
    grep -E "tests passed|[0-9]+ (passed|failed)|^fuzz: " $home/test.log || true
    if [[ $rc -ne 0 ]]; then tail -80 $home/test.log; echo "FAIL: make test ended with status $rc"; fi
    return $rc
  }
  step "make run (until it listens)" run_until_listening
  step "make test" run_tests
  exit 0
fi

[[ $(id -u) -eq 0 ]] || { echo "fresh-machine-test: needs root (mmdebstrap, chroot, namespaces)" >&2; exit 2; }
[[ -d ../shared ]] || { echo "fresh-machine-test: ../shared is missing beside the checkout" >&2; exit 2; }
command -v mmdebstrap >/dev/null || scripts/install-deps.sh --ops
if ss -ltn 'sport = :8080' | grep -q LISTEN; then
  echo "fresh-machine-test: port 8080 is taken on this machine" >&2; exit 2
fi
work=$(mktemp -d /tmp/quorvane-fresh.XXXXXX)
chmod 0755 "$work"
root=$work/root
cleanup() {
  if [[ "${KEEP:-0}" == 1 ]]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "== a fresh minbase root (bookworm) with git, make, ca-certificates, sudo"
start=$SECONDS
timeout 900 mmdebstrap --variant=minbase --include=git,make,ca-certificates,sudo --quiet bookworm "$root"
echo "== took $((SECONDS - start)) s"

echo "== a new user, the clone of $ref and ../shared beside it"
chroot "$root" useradd --create-home --shell /bin/bash newcomer
echo 'newcomer ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/newcomer"
chmod 0440 "$root/etc/sudoers.d/newcomer"
git clone --quiet --no-local "$checkout" "$root/home/newcomer/quorvane"
git -C "$root/home/newcomer/quorvane" checkout --quiet --detach "$(git rev-parse "$ref")"
cp -r "$(realpath ../shared)" "$root/home/newcomer/shared"
chmod -R u+w "$root/home/newcomer/shared"
chroot "$root" chown -R newcomer:newcomer /home/newcomer
# Debian's archive, as the machine's own apt reaches it; and the names every
# installed Debian machine has (mmdebstrap writes no /etc/hosts).
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

unshare --mount --pid --fork "$checkout/scripts/fresh-machine-test.sh" --inside "$root"
echo "fresh-machine-test: PASS (${SECONDS} s in all)"
