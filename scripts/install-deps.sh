#!/usr/bin/env bash
# Installs, with apt-get, only the Debian packages of the build and test stack that are missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libargon2-dev libssl-dev openssl
  libicu-dev libfmt-dev libspdlog-dev libnghttp2-dev
  libgtest-dev libgmock-dev googletest
  curl coturn python3-websockets python3 wrk
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "all packages present"
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
