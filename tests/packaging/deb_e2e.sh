#!/usr/bin/env bash
# The .deb on this very machine: installed with dpkg, both programs run from where it put them,
# their man pages found and opened by man, both units checked by systemd-analyze under the names
# systemd looks them up by, then the package removed and purged with nothing of it left behind.
#
# It runs only as root with dpkg and the tools above; elsewhere it skips (status 77) with a line
# saying why. It touches nothing it did not install: a vantrel package already here, or a file of
# the package already on disk, makes it skip. Whatever happens after it installs, the package is
# purged on the way out; every step runs against one deadline so that the script, not CTest's
# timeout (which kills without a word), ends a step that hangs.
#
# usage: deb_e2e.sh CPACK BUILD_DIR   packs BUILD_DIR's install tree with CPack
#        VANTREL_DEB=FILE deb_e2e.sh  tests FILE instead (e.g. the Release one of make package)
set -euo pipefail
source "$(dirname "$0")/checks.sh"

skip() {
  echo "SKIPPED: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
have dpkg dpkg-deb dpkg-query || skip "no dpkg on this machine"
missing=()
for tool in man systemd-analyze timeout; do have "$tool" || missing+=("$tool"); done
if [ -z "${VANTREL_DEB:-}" ]; then
  # CPack reads the programs' library dependencies with these.
  for tool in dpkg-shlibdeps file; do have "$tool" || missing+=("$tool"); done
fi
[ ${#missing[@]} -eq 0 ] ||
  skip "not installed: ${missing[*]} (scripts/install-deps.sh installs them)"

pkg=vantrel
# dpkg's state of the package: installed, config-files, not-installed, or nothing when unknown.
pkg_status() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true; }
case $(pkg_status) in
  "" | not-installed) ;;
  *) skip "a $pkg package is already here ($(pkg_status)); this test installs and removes its own" ;;
esac

deadline=$((SECONDS + 150))
# step CMD...: CMD, ended if it runs past the deadline.
step() {
  local left=$((deadline - SECONDS))
  [ "$left" -gt 0 ] || { fail "out of time before: $*"; return 1; }
  timeout "$left" "$@"
}
# dpkg_do ARGS...: dpkg, waiting while another dpkg or apt holds its lock.
dpkg_do() {
  local out
  until out=$(step dpkg "$@" 2>&1); do
    if grep -q 'locked by another process' <<<"$out" && [ $((deadline - SECONDS)) -gt 5 ]; then
      sleep 2
      continue
    fi
    printf '%s\n' "$out" >&2
    fail "dpkg $* failed"
    return 1
  done
}

work=$(mktemp -d)
ours=0  # set once dpkg may have begun installing our package
cleanup() {
  local rc=$?
  if [ "$ours" -eq 1 ]; then
    case $(pkg_status) in
      "" | not-installed) ;;
      *)
        echo "cleanup: purging the $pkg package this test installed" >&2
        timeout 30 dpkg --purge "$pkg" >/dev/null 2>&1 ||
          echo "cleanup: dpkg --purge $pkg failed; remove it by hand" >&2
        ;;
    esac
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if [ -n "${VANTREL_DEB:-}" ]; then
  deb=$VANTREL_DEB
else
  cpack=$1
  build=$2
  echo "== packing $build with CPack"
  step "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$(echo "$work"/cpack/*.deb)
fi
[ -f "$deb" ] || fail "no package at $deb"
echo "== package $deb"

# What the package holds, as absolute paths; directories end in '/'.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' | grep -v '^/$' | sort >"$work/contents"
declare -A had_dir=()
while read -r p; do
  if [[ $p == */ ]]; then
    [ -d "$p" ] && had_dir[${p%/}]=1
  elif [ -e "$p" ] || [ -L "$p" ]; then
    skip "$p is already on disk and not from this test; installing would replace it"
  fi
done <"$work/contents"

echo "== dpkg -i"
ours=1
dpkg_do -i "$deb"
[ "$(pkg_status)" = installed ] || fail "after dpkg -i the package is $(pkg_status)"
dpkg -L "$pkg" | grep -v '^/\.$' | sort >"$work/listed"
diff <(sed 's|/$||' "$work/contents" | sort) "$work/listed" >&2 ||
  fail "dpkg -L does not list what the package holds"
while read -r p; do
  [ -e "$p" ] || fail "installed but missing: $p"
done <"$work/listed"

echo "== both programs, from where the package put them"
version=$(dpkg-query -W -f='${Version}' "$pkg")
version=${version%-*}  # the programs know nothing of the package's own revision
for program in vantrel vantrel-bridge; do
  path=$(grep -E "/bin/$program\$" "$work/listed") || fail "the package installs no $program"
  [ -x "$path" ] || fail "$path is not executable"
  got=$(step "$path" --version)
  [ "$got" = "$program $version" ] ||
    fail "$path --version says '$got', the package is version $version"
  echo "$path --version: $got"
done

echo "== man pages"
unset MANPATH  # the system's own search path, as a user would have it
for program in vantrel vantrel-bridge; do
  page=$(grep -E "/man1/$program\\.1(\\.gz)?\$" "$work/listed") ||
    fail "the package installs no man page for $program"
  found=$(step man -aw "$program" 2>&1) || fail "man -w $program: $found"
  grep -qxF "$page" <<<"$found" || fail "man -w $program finds '$found', not $page"
  check_page_renders "$page"
  echo "man -w $program: $page"
done

echo "== units"
for unit in vantrel-bridge.service vantrel.service; do
  file=$(grep -E "/systemd/(system|user)/$unit\$" "$work/listed") ||
    fail "the package installs no $unit"
  program=${unit%.service}
  exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$file")
  [ "$exec_path" = "$(grep -E "/bin/$program\$" "$work/listed")" ] ||
    fail "$file starts '$exec_path', not the installed $program"
done
# By name, not path: systemd must find them where the package put them.
check_unit_verifies vantrel-bridge.service
check_unit_verifies --user vantrel.service
echo "systemd-analyze verify: vantrel-bridge.service, --user vantrel.service: no complaint"

# leftovers: every path dpkg listed is gone, but for directories that were here before.
leftovers() {
  local p left=()
  while read -r p; do
    if [ -n "${had_dir[$p]:-}" ]; then
      [ -d "$p" ] || fail "removing the package took $p, which was here before it"
    elif [ -e "$p" ] || [ -L "$p" ]; then
      left+=("$p")
    fi
  done <"$work/listed"
  [ ${#left[@]} -eq 0 ] || fail "left behind after $1: ${left[*]}"
}

echo "== dpkg -r"
dpkg_do -r "$pkg"
[ "$(pkg_status)" != installed ] || fail "after dpkg -r the package is still installed"
leftovers "dpkg -r"

echo "== dpkg --purge"
dpkg_do --purge "$pkg"
case $(pkg_status) in
  "" | not-installed) ;;
  *) fail "after dpkg --purge the package is $(pkg_status)" ;;
esac
leftovers "dpkg --purge"
shopt -s nullglob
records=(/var/lib/dpkg/info/"$pkg".* /var/lib/dpkg/info/"$pkg":*)
[ ${#records[@]} -eq 0 ] || fail "dpkg still keeps ${records[*]}"
ours=0
echo "PASS: installed, checked, removed and purged without a trace (in $SECONDS s)"
