#!/usr/bin/env bash
# scripts/setup.sh [more packages...]: installs the Debian packages the build and the tests need,
# and any named on the command line, when one is missing, and generates the locales the tests load
# by name.
set -euo pipefail

packages=(g++ lld cmake ninja-build pkg-config ccache python3 zlib1g-dev liblzo2-dev libpcre2-dev librapidxml-dev
          libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev locales "$@")
locales=(en_US.UTF-8)

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The system lists a generated locale as e.g. "en_US.utf8".
available=$(locale -a 2>/dev/null || true)
for l in "${locales[@]}"; do
  if ! grep -qxF "${l%.UTF-8}.utf8" <<<"$available"; then
    echo "setup: generating the locale $l"
    $sudo localedef -i "${l%%.*}" -f UTF-8 "$l"
  fi
done
