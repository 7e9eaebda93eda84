# Checks shared by the packaging tests (sourced, not run). Each prints one line saying what is
# wrong and returns non-zero, so that a caller under `set -e` stops at the first fault.

fail() {
  echo "FAIL: $*" >&2
  return 1
}

# have TOOL...: every TOOL is on PATH.
have() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || return 1; done
}

# check_page_renders FILE: man lays out the page with no warning from the formatter and it opens
# with its NAME section.
check_page_renders() {
  local page=$1 out err warnings rc=0
  err=$(mktemp)
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>"$err") || rc=$?
  warnings=$(cat "$err")
  rm -f "$err"
  [ -n "$warnings" ] && printf '%s\n' "$warnings" >&2
  [ "$rc" -eq 0 ] || { fail "man cannot open $page (status $rc)"; return 1; }
  [ -z "$warnings" ] || { fail "man warns about $page"; return 1; }
  grep -q '^NAME$' <<<"$out" || fail "$page renders without a NAME section"
}

# check_page_lists_options PROGRAM PAGE: every option that `PROGRAM --help` shows is described in
# PAGE (written there with roff's escaped hyphens: \-\-idle\-timeout).
check_page_lists_options() {
  local program=$1 page=$2 help text opt missing=()
  help=$("$program" --help) || { fail "$program --help failed"; return 1; }
  text=$(zcat -f "$page")
  for opt in $(grep -oE -- '(^|[^[:alnum:]-])--[a-z][a-z0-9-]*' <<<"$help" | grep -oE -- '--.*' | sort -u); do
    grep -qF -- "${opt//-/\\-}" <<<"$text" || missing+=("$opt")
  done
  [ ${#missing[@]} -eq 0 ] || fail "$page does not describe ${missing[*]} (listed by $program --help)"
}

# check_unit_verifies [--user] UNIT: systemd-analyze verify accepts UNIT (a path or, to prove it is
# where systemd looks, a name) and has nothing at all to say: an unknown key or a misspelt one is
# only a warning to it, with status 0. A user manager needs a runtime directory of its own.
check_unit_verifies() {
  local scope=() unit out rc runtime
  if [ "$1" = --user ]; then
    scope=(--user)
    shift
  fi
  unit=$1
  runtime=$(mktemp -d)
  rc=0
  out=$(XDG_RUNTIME_DIR=$runtime systemd-analyze "${scope[@]}" verify "$unit" 2>&1) || rc=$?
  rm -rf "$runtime"
  [ -n "$out" ] && printf 'systemd-analyze %sverify %s:\n%s\n' "${scope[*]/%/ }" "$unit" "$out" >&2
  [ "$rc" -eq 0 ] || { fail "systemd-analyze verify $unit exited $rc"; return 1; }
  [ -z "$out" ] || fail "systemd-analyze verify $unit warned"
}

# check_unit_audit UNIT FIELD...: every point that `systemd-analyze security` rates holds for the
# unit as systemd reads it, except the named ones (its JSON field names); a point that holds is
# not required to be named.
check_unit_audit() {
  local unit=$1 open
  shift
  open=$(systemd-analyze security --offline=yes --json=short "$unit" | python3 -c '
import json, sys
allowed = set(sys.argv[1:])
print(" ".join(e["json_field"] for e in json.load(sys.stdin)
               if not e["set"] and e["json_field"] not in allowed))' "$@") ||
    { fail "systemd-analyze security could not rate $unit"; return 1; }
  [ -z "$open" ] || fail "$unit leaves open: $open"
}
