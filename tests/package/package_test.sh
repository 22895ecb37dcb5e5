#!/usr/bin/env bash
# Builds the programs in a temporary Release tree, installs them with
# "cmake --install", builds the Debian package with cpack, unpacks it, and
# installs and removes it with dpkg in a temporary root. Checks that each
# holds quorvane, linedrop, gtview, their manual pages and the documentation
# directory (README and its pages, the examples, copyright, changelog), that
# the installed programs run, that the manual pages render without markup
# shown as text, that every command block of the pages marked "sh check" runs
# as written, that lintian finds nothing wrong with the package, and that the
# removal leaves nothing behind.
#
#   package_test.sh <source dir> [cmake]
set -euo pipefail
src=$1
cmake=${2:-cmake}
cpack=$(dirname "$cmake")/cpack
[ -x "$cpack" ] || cpack=cpack
for tool in "$cpack" dpkg dpkg-deb dpkg-shlibdeps dpkg-parsechangelog scdoc gzip lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/setup build test installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/gt-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

programs=(quorvane linedrop gtview gtdoor)
pages=(quorvane.1.gz linedrop.1.gz gtview.1.gz gtdoor.1.gz)
package=gt-quorvane
doc=share/doc/$package
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
# The licence's text, the lines after its copyright line, as the copyright
# file must hold it (indented by one blank, an empty line as " .").
licence_text=$(sed '1,/^Copyright/d' "$src/LICENSE" | sed '/./,$!d' | sed 's/^$/./; s/^/ /')

# Run as root, quorvane and gtview run as the owner of the board's files:
# the work folder is given to nobody, as a sysop's board belongs to the
# account that runs it.
give_to_board_user() {
  if [ "$(id -u)" = 0 ]; then chown -R nobody:nogroup "$work"; fi
}

# Everything that an installation must hold, below the prefix in $1.
check_tree() {
  local prefix=$1 what=$2 p
  for p in "${programs[@]}"; do
    [ -x "$prefix/bin/$p" ] || fail "$what: bin/$p is missing or not executable"
  done
  for p in "${pages[@]}"; do
    local page="$prefix/share/man/man1/$p" name=${p%%.*}
    if [ ! -f "$page" ]; then
      fail "$what: share/man/man1/$p is missing"
    elif ! gzip -dc "$page" | grep -q "^\.TH \"${name}\" \"1\""; then
      fail "$what: share/man/man1/$p is not the roff page of $name(1)"
    elif command -v groff >/dev/null; then
      local warnings
      warnings=$(gzip -dc "$page" | groff -man -Tutf8 -ww -z 2>&1)
      [ -z "$warnings" ] || fail "$what: groff warns about $p: $warnings"
    fi
  done
  [ -f "$prefix/$doc/README.md" ] || fail "$what: $doc/README.md is missing"
  # Every page that the README links to is installed beside it.
  local link
  for link in $(grep -o '](docs/[A-Za-z]*\.md)' "$src/README.md" | sed 's/^](//; s/)$//'); do
    [ -f "$prefix/$doc/$link" ] || fail "$what: $doc/$link, which the README links to, is missing"
  done
  [ -f "$prefix/$doc/gtdoor.conf.example" ] || fail "$what: $doc/gtdoor.conf.example is missing"
  # The starting board's files, as the installed gtview init writes them.
  local example board="$work/init-$RANDOM"
  mkdir -p "$board/GT"
  give_to_board_user
  DOS_DRIVE_D="$board" "$prefix/bin/gtview" init 'D:\GT' </dev/null >/dev/null 2>&1 || true
  for example in QUORVANE.CNF ACCESS1.NON ACCESS1.SOM ACCESS1.ALL ACCESS1.PUB; do
    if [ ! -f "$prefix/$doc/examples/$example" ]; then
      fail "$what: $doc/examples/$example is missing"
    elif ! cmp -s "$prefix/$doc/examples/$example" "$board/GT/$example"; then
      fail "$what: $doc/examples/$example is not what gtview init writes"
    fi
  done
  local com="$prefix/share/$package/GTDOOR.COM"
  if [ ! -f "$com" ]; then
    fail "$what: share/$package/GTDOOR.COM is missing"
  elif [ "$(stat -c %s "$com")" -ge 4096 ]; then
    fail "$what: GTDOOR.COM is 4 KB or more"
  fi
  [ -f "$prefix/lib/systemd/system/gtdoor.service" ] || fail "$what: lib/systemd/system/gtdoor.service is missing"
  check_doc "$prefix/$doc" "$what"
}

# The copyright file and the changelog in the documentation directory $1.
check_doc() {
  local dir=$1 what=$2 log
  if [ ! -f "$dir/copyright" ]; then
    fail "$what: $doc/copyright is missing"
  else
    head -n 1 "$dir/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
      fail "$what: $doc/copyright is not in the machine-readable format"
    grep -q '^License: Expat$' "$dir/copyright" || fail "$what: $doc/copyright names no Expat (MIT) licence"
    local text
    text=$(sed '1,/^License: Expat$/d' "$dir/copyright" | sed '1,/^License: Expat$/d')
    [ "$text" = "$licence_text" ] || fail "$what: the licence in $doc/copyright is not the text of LICENSE"
  fi
  log="$dir/changelog.gz"
  if [ ! -f "$log" ]; then
    fail "$what: $doc/changelog.gz is missing"
  else
    # gzip -n: no file name and no time stamp in the header (bytes 4 to 7).
    [ "$(od -An -tx1 -j3 -N5 "$log" | tr -d ' ')" = "0000000000" ] ||
      fail "$what: $doc/changelog.gz holds a name or a time stamp (not gzip -n)"
    gzip -dc "$log" >"$work/changelog"
    local top
    top=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1) ||
      fail "$what: $doc/changelog.gz is not a Debian changelog: $top"
    [ "$top" = "$version" ] || fail "$what: the changelog's last entry is $top, the project is $version"
  fi
}

# What the README and the manual pages tell a sysop, where a command can
# show it: the example of quorvane(1) with lower-case levels gives quorvane
# its words when typed at an interactive bash; a declined request writes
# neither log; gtview base takes the host version from QUORVANE.CNF line 9;
# the README names every package of the test group of scripts/setup.
check_claims() {
  local root=$1 bin=$1/usr/bin line words out gt
  line=$(gzip -dc "$root/usr/share/man/man1/quorvane.1.gz" | sed 's/\\&//g' | grep -m 1 "^quorvane 5 .*!a")
  if [ -z "$line" ]; then
    fail "quorvane(1) has no example with the level !a"
  else
    words=$(printf '%s\n' "set -- ${line#quorvane }" 'echo "$#:$*"' |
      HISTFILE=/dev/null bash --norc --noprofile -i 2>&1 | grep -v -e 'job control' -e 'process group' -e '^bash-[0-9.]*#' || true)
    [ "$words" = "4:5 !a !b 3" ] || fail "quorvane(1)'s example '$line' typed at bash gives: $words"
  fi

  gt="$work/claims"
  "$src/scripts/make-demo-dir" "$gt" >/dev/null
  give_to_board_user
  out=$(cd "$work" && TERM=dumb DOS_DRIVE_D="$gt" GTPATH='D:\GT' "$bin/quorvane" 5 B C 3 2>&1)
  grep -q 'Request declined.' <<<"$out" || fail "a caller of level A was not declined for B: $out"
  for log in QUORVANE.LOG QUORVANE.ERR; do
    [ ! -e "$gt/GT/$log" ] || fail "a declined request wrote $log: $(cat "$gt/GT/$log")"
  done
  grep -q '"Request declined."' "$root/usr/share/doc/$package/docs/TROUBLESHOOTING.md" ||
    fail "the troubleshooting page does not name \"Request declined.\""

  out=$(DOS_DRIVE_D="$gt" GTPATH='D:\GT' "$bin/gtview" base 'D:\GT\SYSOP' 2>&1)
  grep -q '^  | ' <<<"$out" || fail "gtview base shows no body of a GT 16 base: $out"
  sed -i '9s/^16/15/' "$gt/GT/QUORVANE.CNF"
  out=$(DOS_DRIVE_D="$gt" GTPATH='D:\GT' "$bin/gtview" base 'D:\GT\SYSOP' 2>&1)
  grep -q '(no body file [0-9]*\.msg)' <<<"$out" ||
    fail "gtview base did not follow line 9 (15) of QUORVANE.CNF: $out"

  local p test_packages
  test_packages=$(sed -n '/^test=(/,/)/p' "$src/scripts/setup" | tr -d '()' | sed 's/^test=//')
  for p in $test_packages; do
    grep -q "\`$p\`" "$root/usr/share/doc/$package/docs/HACKING.md" ||
      fail "HACKING does not list $p, which scripts/setup installs for the tests"
  done
}

# Every fenced block marked "sh check" in the README and its pages runs as
# written, with the installed programs, each on a fresh demo board in a
# scratch folder that stands for /srv/bbs, /tmp and /var/log/bbs, in an
# environment of its own (every COM port none, so no serial device is
# opened). The links between the pages lead to pages that are there.
check_commands() {
  local root=$1 docdir=$1/usr/share/doc/$package page block sandbox out count=0 link
  for page in "$docdir/README.md" "$docdir"/docs/*.md; do
    rm -rf "$work/blocks"
    mkdir -p "$work/blocks"
    awk -v dir="$work/blocks" '
      /^```sh check$/ { n++; file = sprintf("%s/%03d.sh", dir, n); inblock = 1; next }
      /^```/ && inblock { inblock = 0; close(file); next }
      inblock { print > file }' "$page"
    for block in "$work/blocks"/*.sh; do
      [ -e "$block" ] || continue
      count=$((count + 1))
      sandbox="$work/sandbox"
      rm -rf "$sandbox"
      mkdir -p "$sandbox/srv" "$sandbox/tmp" "$sandbox/var/log/bbs" "$sandbox/home"
      "$src/scripts/make-demo-dir" "$sandbox/srv/bbs" >/dev/null
      # A board belongs to its sysop: run as root, the programs give up root
      # and run as the GT directory's owner, who must reach it.
      if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody:nogroup "$sandbox/srv/bbs"
        chmod a+x "$work" "$sandbox" "$sandbox/srv"
      fi
      # In one pass each, so that the scratch folder's own path (below /tmp
      # itself) is not rewritten again.
      sed -e 's#/srv/bbs#@SRV@#g; s#/tmp/#@TMP@/#g; s#/var/log/bbs#@LOG@#g' "$block" |
        sed -e "s#@SRV@#$sandbox/srv/bbs#g; s#@TMP@#$sandbox/tmp#g; s#@LOG@#$sandbox/var/log/bbs#g" \
          >"$sandbox/block.sh"
      if ! out=$(cd "$sandbox/home" && env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$sandbox/home" \
        TERM=dumb LANG=C.UTF-8 LINEDROP_COM1=none LINEDROP_COM2=none LINEDROP_COM3=none \
        LINEDROP_COM4=none bash -euo pipefail "$sandbox/block.sh" 2>&1 </dev/null); then
        fail "${page#"$docdir"/}: this block does not run as written: $(cat "$block")
$out"
      fi
    done
    # A link's anchor is the heading as GitHub makes it: lower case, no
    # punctuation, a hyphen for each blank.
    for link in $(grep -o '](\([A-Za-z./]*\.md\)\(#[^)]*\)\?)' "$page" | sed 's/^](//; s/)$//'); do
      local target="$(dirname "$page")/${link%%#*}" anchor=
      [ "$link" = "${link%%#*}" ] || anchor=${link#*#}
      if [ ! -f "$target" ]; then
        fail "${page#"$docdir"/} links to ${link%%#*}, which is not there"
      elif [ -n "$anchor" ] && ! grep '^#' "$target" | sed 's/^#* //' | tr 'A-Z' 'a-z' |
        sed 's/[^a-z0-9 -]//g; s/ /-/g' | grep -qx -- "$anchor"; then
        fail "${page#"$docdir"/} links to $link, a heading that ${link%%#*} does not have"
      fi
    done
  done
  [ "$count" -ge 10 ] || fail "only $count blocks are marked sh check in the README and its pages"
}

# Every manual page names, in SEE ALSO, the README where the package puts it.
check_see_also() {
  local root=$1 p path
  for p in "${pages[@]}"; do
    path=$(gzip -dc "$root/usr/share/man/man1/$p" | sed -n '/^\.SH SEE ALSO/,$p' | sed 's/\\&//g' |
      grep -o '/usr/share/doc/[^\\ ]*README[^\\ ]*' | head -n 1)
    if [ -z "$path" ]; then
      fail "$p names no README in SEE ALSO"
    elif [ ! -f "$root$path" ]; then
      fail "$p names $path in SEE ALSO, which the package does not install"
    fi
  done
}

# Every manual page reads as meant once rendered: no markup of scdoc left in
# the text (an underscore or an asterisk that should have set a word in
# italics or bold, as in ANSWER_N_.SAV or DOS_DRIVE__X_; a doubled backslash
# or a roff escape shown as text), and SEE ALSO names each of the other
# pages.
check_rendering() {
  local root=$1 p name other text stray see
  if ! command -v groff >/dev/null; then
    echo "groff is not installed: the rendered manual pages are not checked"
    return
  fi
  for p in "${pages[@]}"; do
    name=${p%%.*}
    # Wide lines and no hyphenation, so that no markup is split by a break.
    text=$(gzip -dc "$root/usr/share/man/man1/$p" | groff -man -Tutf8 -rLL=400n -rHY=0 2>/dev/null |
      col -bx)
    stray=$(grep -nP '\\\\|\\[f&(*]|_[A-Za-z0-9<>]+_(?![A-Za-z0-9])|(^|[^A-Za-z0-9])\*[A-Za-z_]' <<<"$text" ||
      true)
    [ -z "$stray" ] || fail "$p shows markup as text: $stray"
    see=$(sed -n '/^SEE ALSO/,/^[A-Z]/p' <<<"$text")
    for other in "${pages[@]}"; do
      other=${other%%.*}
      [ "$other" = "$name" ] || grep -q "$other(1)" <<<"$see" || fail "$p: SEE ALSO does not name $other(1)"
    done
  done
}

# The installed programs run: usage texts, gtview on a user file, linedrop
# silent on a word that names no port (every COM port set to none, so that no
# real serial device is opened).
check_programs() {
  local bin=$1 what=$2 out
  out=$(TERM=dumb GTPATH= "$bin/quorvane" 2>&1) || fail "$what: quorvane exited with $?"
  grep -q "Invalid # of command line arguments.  At least 4 are required." <<<"$out" ||
    fail "$what: quorvane did not show its usage text: $out"
  head -c 352 /dev/zero >"$work/USER.CTL"
  give_to_board_user
  out=$("$bin/gtview" users "$work/USER.CTL") || fail "$what: gtview exited with $?"
  [ "$(wc -l <<<"$out")" -eq 3 ] || fail "$what: gtview users did not list two records: $out"
  out=$(LINEDROP_COM1=none LINEDROP_COM2=none LINEDROP_COM3=none LINEDROP_COM4=none \
    "$bin/linedrop" 0 2>&1) || fail "$what: linedrop exited with $?"
  [ -z "$out" ] || fail "$what: linedrop wrote: $out"
  out=$("$bin/gtdoor" --help) || fail "$what: gtdoor --help exited with $?"
  grep -q "^Usage: gtdoor serve" <<<"$out" || fail "$what: gtdoor did not show its help: $out"
}

build="$work/build"
"$cmake" -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGT_BUILD_TESTS=OFF >/dev/null
"$cmake" --build "$build" -j 4 >/dev/null

# cmake --install under a prefix.
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" "cmake --install"
# The unit starts the gtdoor that the install put there.
grep -qx "ExecStart=$work/prefix/bin/gtdoor serve /etc/gtdoor.conf" "$work/prefix/lib/systemd/system/gtdoor.service" ||
  fail "cmake --install: the unit does not start $work/prefix/bin/gtdoor"
check_programs "$work/prefix/bin" "cmake --install"
[ ! -e "$work/prefix/share/lintian" ] || fail "cmake --install: the lintian overrides are installed, not only packaged"
# The removal that the README gives: the files of the install manifest, then
# the documentation directory; nothing but empty directories is left.
xargs -d '\n' rm -f -- <"$build/install_manifest.txt"
rmdir "$work/prefix/$doc/examples" "$work/prefix/$doc/docs" "$work/prefix/$doc" || fail "cmake --install: $doc is not empty after removing the manifest's files"
left=$(find "$work/prefix" -not -type d)
[ -z "$left" ] || fail "cmake --install: files left after removing the manifest's files: $left"

# The Debian package.
(cd "$build" && "$cpack" -G DEB >/dev/null 2>"$work/cpack.err") ||
  { echo "FAIL: cpack: $(cat "$work/cpack.err")"; exit 1; }
debs=("$build"/"$package"_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: cpack made no package"; exit 1; }
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "the package is not named $package"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "the package has no description"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "the package does not depend on libc6: $depends"
# Every dependency is installed on this machine, so dpkg -i would not stop.
for dep in $(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/|.*//' | tr -d ' '); do
  dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q 'install ok installed' ||
    fail "dependency $dep is not installed here"
done

[ "$(dpkg-deb -f "$deb" Maintainer)" = "GT Quorvane Maintainers <maintainers@gt-quorvane.example.org>" ] ||
  fail "the package's maintainer is $(dpkg-deb -f "$deb" Maintainer)"

dpkg-deb -x "$deb" "$work/unpacked"
check_tree "$work/unpacked/usr" "dpkg-deb -x"
grep -qx "ExecStart=/usr/bin/gtdoor serve /etc/gtdoor.conf" "$work/unpacked/usr/lib/systemd/system/gtdoor.service" ||
  fail "dpkg-deb -x: the unit does not start /usr/bin/gtdoor"
check_see_also "$work/unpacked"
check_rendering "$work/unpacked"
check_claims "$work/unpacked"
check_commands "$work/unpacked"
extra=$(cd "$work/unpacked" && find . -type f |
  grep -v -E '^\./usr/(bin|share/man/man1|share/doc/'"$package"'|share/'"$package"')/|^\./usr/share/lintian/overrides/'"$package"'$|^\./usr/lib/systemd/system/gtdoor\.service$' || true)
[ -z "$extra" ] || fail "the package holds files outside bin, man1, its doc and data directories, the door's unit and its lintian overrides: $extra"

# lintian, with information and pedantic tags too (-I --pedantic): no tag that
# cmake/lintian-overrides does not argue, no missing hardening, and no
# override that no longer matches anything.
lintian_status=0
lintian --fail-on error,warning --display-info --pedantic --show-overrides "$deb" \
  >"$work/lintian.out" 2>&1 || lintian_status=$?
grep -v -e '^running with root privileges' "$work/lintian.out" || true
if [ "$lintian_status" -ne 0 ]; then
  fail "lintian reports errors or warnings (status $lintian_status)"
fi
! grep -E '^[EWIP]: |hardening-|unused-override|mismatched-override' "$work/lintian.out" >/dev/null ||
  fail "lintian: $(grep -E '^[EWIP]: |hardening-|unused-override|mismatched-override' "$work/lintian.out")"

if [ "$(id -u)" -eq 0 ]; then
  # dpkg with a database of its own in a temporary root; the libraries the
  # package depends on are not in that database, hence --force-depends.
  root="$work/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-depends -i "$deb" >/dev/null 2>"$work/dpkg.err" ||
    fail "dpkg -i failed: $(cat "$work/dpkg.err")"
  dpkg --root="$root" -s "$package" 2>/dev/null | grep -q '^Status: install ok installed' ||
    fail "dpkg does not list $package as installed"
  check_tree "$root/usr" "dpkg -i"
  check_programs "$root/usr/bin" "dpkg -i"
  dpkg --root="$root" --purge "$package" >/dev/null 2>"$work/dpkg.err" ||
    fail "dpkg --purge failed: $(cat "$work/dpkg.err")"
  left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/*')
  [ -z "$left" ] || fail "files left after dpkg --purge: $left"
  ! dpkg --root="$root" -s "$package" 2>/dev/null | grep -q '^Status: install ok installed' ||
    fail "dpkg still lists $package as installed"
else
  echo "not root: dpkg -i and dpkg --purge into a temporary root are left out"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package test passed: $deb"
