#!/usr/bin/env bash
# The install tree, laid by `cmake --install --prefix` into a folder of its own: both programs,
# their man pages, which must open cleanly and describe every option the programs take, and the
# two systemd units, which must name the programs under that very prefix and pass systemd's own
# checks (verify, and its security audit for the bridge's sandbox). Needs no root; parts whose tools are missing (man, systemd-analyze) are reported and the
# test then counts as skipped (status 77) unless something else failed.
#
# usage: install_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
source "$(dirname "$0")/checks.sh"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

programs=(vantrel vantrel-bridge)
system_unit=$prefix/lib/systemd/system/vantrel-bridge.service
user_unit=$prefix/lib/systemd/user/vantrel.service
for f in "${programs[@]/#/$prefix/bin/}" "${programs[@]/#/$prefix/share/man/man1/}" \
         "$system_unit" "$user_unit"; do
  case $f in */man1/*) f=$f.1.gz ;; esac
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done

# The prefix is known only at install time: a unit written with another one would start nothing.
[ "$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$system_unit")" = "$prefix/bin/vantrel-bridge" ] ||
  fail "the bridge unit does not start $prefix/bin/vantrel-bridge: $(grep ^ExecStart= "$system_unit")"
[ "$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$user_unit")" = "$prefix/bin/vantrel" ] ||
  fail "the gateway unit does not start $prefix/bin/vantrel: $(grep ^ExecStart= "$user_unit")"

for p in "${programs[@]}"; do
  check_page_lists_options "$prefix/bin/$p" "$prefix/share/man/man1/$p.1.gz"
done

not_checked=()
if have man; then
  for p in "${programs[@]}"; do check_page_renders "$prefix/share/man/man1/$p.1.gz"; done
else
  not_checked+=("man pages rendered (no man)")
fi

if have systemd-analyze python3; then
  # The units' Documentation=man: lines are looked up with man, among the pages just installed.
  export MANPATH=$prefix/share/man
  check_unit_verifies "$system_unit"
  check_unit_verifies --user "$user_unit"
  # The bridge faces the network as a service: every point of systemd's own audit must hold but
  # these, each left open for its reason. (Points that DynamicUser implies, such as
  # ProtectSystem=strict and NoNewPrivileges, hold through it.)
  #   PrivateNetwork, IPAddressDeny, RestrictAddressFamilies (INET, INET6): it serves the network
  #     and dials targets anywhere;
  #   RestrictAddressFamilies (UNIX): the system's resolver is reached over local sockets;
  #   SystemCallFilter (@resources): it raises its own descriptor limit with setrlimit;
  #   RootDirectory/RootImage: it runs from the host's /usr;
  #   DeviceAllow: ProtectClock's own read-only rule for the clock device;
  #   PrivateUsers: not yet tried under a live systemd together with the credential.
  check_unit_audit "$system_unit" PrivateNetwork IPAddressDeny \
    RestrictAddressFamilies_AF_INET_INET6 RestrictAddressFamilies_AF_UNIX \
    SystemCallFilter_resources RootDirectoryOrRootImage DeviceAllow PrivateUsers
else
  not_checked+=("units verified (no systemd-analyze or python3)")
fi

if [ ${#not_checked[@]} -gt 0 ]; then
  echo "SKIPPED in part, not checked: ${not_checked[*]}"
  exit 77
fi
echo "PASS: install tree under a prefix of its own"
