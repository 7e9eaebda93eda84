#!/usr/bin/env bash
# Installs what Vantrel's build, tests, benchmarks and demo need on Debian 12. Idempotent: when
# everything is present it returns at once without touching apt.
set -euo pipefail

packages=(cmake g++ make pkg-config libisal-dev libssl-dev libcli11-dev libtomlplusplus-dev libgtest-dev libgmock-dev
          libbenchmark-dev python3 curl clang libclang-rt-14-dev iproute2 microsocks procps
          libcpp-httplib-dev gnuplot-nox chromium clang-tidy)
# make package: CPack reads the programs' library dependencies with dpkg-shlibdeps (dpkg-dev),
# which needs file; the package test opens the man pages and checks the units (systemd-analyze).
packages+=(dpkg-dev file man-db systemd)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root (or install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
