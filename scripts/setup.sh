#!/usr/bin/env bash
# scripts/setup.sh [more packages...]: installs the Debian packages the build and the tests need,
# and any named on the command line, when one is missing.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config ccache python3 zlib1g-dev liblzo2-dev libpcre2-dev librapidxml-dev
          libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev "$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
