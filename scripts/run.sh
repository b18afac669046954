#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on its default data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DKORVO_TESTS=OFF
exec ./build/korvo-server "$@"
