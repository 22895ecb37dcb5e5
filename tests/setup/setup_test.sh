#!/usr/bin/env bash
# Runs scripts/setup with stand-ins on the PATH for dpkg-query (which says
# which packages are missing), apt-get (which, as a package's scripts do,
# asks policy-rc.d whether it may start a service, and records the answer)
# and systemctl (which records what it is asked), in a mount namespace whose
# /usr/sbin is an empty tmpfs: the machine's own policy-rc.d and services are
# never touched. Checks that every start asked for during the install is
# refused, that the policy-rc.d of the install is gone afterwards (and one
# that was there before is left as it was), and that samba's daemons are
# masked when the run installed samba, and only then.
#
#   setup_test.sh <source dir>
set -euo pipefail
src=$1
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root and unshare for a mount namespace of its own"
  exit 77
fi
if [ "${GT_SETUP_TEST_INSIDE:-}" != 1 ]; then
  exec unshare --mount --propagation private env GT_SETUP_TEST_INSIDE=1 "$0" "$@"
fi
mount -t tmpfs -o size=1m gt-setup-test /usr/sbin

work=$(mktemp -d "${TMPDIR:-/tmp}/gt-setup-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
# Installed unless named in $MISSING.
for p in $MISSING; do [ "$p" = "$3" ] && exit 1; done
printf 'install ok installed'
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$LOG"
case " $* " in
  *" install "*)
    if [ -x /usr/sbin/policy-rc.d ]; then
      /usr/sbin/policy-rc.d smbd start
      echo "policy-rc.d smbd start: $?" >>"$LOG"
    else
      echo "policy-rc.d: none" >>"$LOG"
    fi
    exit "${APT_STATUS:-0}"
    ;;
esac
STUB
cat >"$work/bin/systemctl" <<'STUB'
#!/bin/sh
echo "systemctl $*" >>"$LOG"
STUB
chmod +x "$work/bin/"*

# Runs scripts/setup with the packages in $1 missing; the log in $LOG.
run_setup() {
  LOG="$work/log.$2" MISSING=$1 PATH="$work/bin:$PATH" APT_STATUS=${3:-0} \
    "$src/scripts/setup" build test >"$work/out.$2" 2>&1
}
log() { cat "$work/log.$1" 2>/dev/null || true; }

# samba missing: the install's starts are refused, the daemons masked, and no
# policy-rc.d is left behind.
run_setup "samba tmux" samba || fail "setup with samba missing: $(cat "$work/out.samba")"
grep -q '^apt-get install .*samba' <<<"$(log samba)" || fail "samba was not installed: $(log samba)"
grep -qx 'policy-rc.d smbd start: 101' <<<"$(log samba)" ||
  fail "a start during the install was not refused by policy-rc.d: $(log samba)"
grep -qx 'systemctl mask --quiet smbd nmbd samba-ad-dc' <<<"$(log samba)" ||
  fail "smbd, nmbd and samba-ad-dc were not masked: $(log samba)"
[ ! -e /usr/sbin/policy-rc.d ] || fail "the install's policy-rc.d is left behind"

# samba installed already: nothing is masked (the machine's own set-up stands).
run_setup "tmux" tmux || fail "setup with tmux missing: $(cat "$work/out.tmux")"
grep -qx 'policy-rc.d smbd start: 101' <<<"$(log tmux)" || fail "no policy-rc.d during the install: $(log tmux)"
! grep -q '^systemctl' <<<"$(log tmux)" || fail "systemctl called without samba installed: $(log tmux)"

# Nothing missing: nothing installed, nothing asked of systemctl.
run_setup "" none || fail "setup with nothing missing: $(cat "$work/out.none")"
[ -z "$(log none)" ] || fail "setup did something with nothing missing: $(log none)"

# A failed install still takes its policy-rc.d away, and masks nothing.
if run_setup "samba" failed 100; then fail "setup went on after a failed apt-get install"; fi
[ ! -e /usr/sbin/policy-rc.d ] || fail "a failed install left its policy-rc.d behind"
! grep -q '^systemctl' <<<"$(log failed)" || fail "systemctl called after a failed install: $(log failed)"

# A policy-rc.d that was there before is used and left as it was.
printf '#!/bin/sh\n# the machine'"'"'s own\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
before=$(cat /usr/sbin/policy-rc.d)
run_setup "samba" own || fail "setup with a policy-rc.d of the machine's: $(cat "$work/out.own")"
[ "$(cat /usr/sbin/policy-rc.d 2>/dev/null)" = "$before" ] ||
  fail "the machine's policy-rc.d was changed or removed"

[ "$failures" -eq 0 ] || exit 1
echo "setup test passed"
