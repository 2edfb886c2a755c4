#!/usr/bin/env bash
# Sets up everything (idempotent), builds and runs the tests.
# Usage: scripts/test.sh [debug|asan|tsan|release]   (default: debug)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
./scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
