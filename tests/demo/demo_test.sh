#!/usr/bin/env bash
# scripts/demo, the README's first command, as a sysop runs it: as root (the
# board is given to nobody) and as an ordinary user, on the programs of this
# build. The run must upgrade JOHN SMITH and archive his answers.
#   demo_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
fail() { echo "demo_test: $*" >&2; exit 1; }

check_output() {
  local who=$1 out=$2
  grep -q "Thanks for using Quorvane" <<<"$out" || fail "$who: no closing line:"$'\n'"$out"
  grep -Eq "^after: +[0-9]+ +[0-9]+ +[0-9]+ +B +JOHN SMITH" <<<"$out" || fail "$who: JOHN SMITH not at level B:"$'\n'"$out"
  grep -q "JOHN SMITH upgraded to level B." <<<"$out" || fail "$who: no upgrade logged:"$'\n'"$out"
  grep -q "<< JOHN SMITH >>" <<<"$out" || fail "$who: answers not archived:"$'\n'"$out"
  ! grep -q "Request declined\|ABORTING\|not a usable path\|has occured" <<<"$out" || fail "$who: a stop:"$'\n'"$out"
}

export LC_ALL=C.UTF-8
out=$(GT_DEMO_BIN=$bin "$src/scripts/demo" 2>&1) || fail "as $(id -un): status $?:"$'\n'"$out"
check_output "$(id -un)" "$out"
if [ "$(id -u)" = 0 ]; then
  grep -q "belongs to nobody" <<<"$out" || fail "root: the board's owner not said"
  # The same as an ordinary user, who owns the board he makes.
  tmp=$(mktemp -d) && chown nobody: "$tmp" && trap 'rm -rf "$tmp"' EXIT
  out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups -- env TMPDIR="$tmp" \
        GT_DEMO_BIN="$bin" "$src/scripts/demo" 2>&1) || fail "as nobody: status $?:"$'\n'"$out"
  check_output nobody "$out"
fi
echo "demo_test: ok"
