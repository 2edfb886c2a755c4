#!/usr/bin/env bash
# Sets up everything (idempotent), builds the release configuration and runs the main job: the
# host tool loads libQuodrin.so, registers its decoders and decodes a file through the creator
# registered for its codec.
# Usage: scripts/run.sh [tool options] [FILE]   (default FILE: the H.264 fixture)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
tool=build/release/tools/quodrin-decode
# A word that is neither an option nor an option's value is the file.
have_file=false
takes_value=false
for argument in "$@"; do
  if "$takes_value"; then
    takes_value=false
  elif [[ "$argument" =~ ^--(stream|impl|seek|count|plugin|sub-charset)$ ]]; then
    takes_value=true
  elif [[ "$argument" != --* ]]; then
    have_file=true
  fi
done
"$have_file" || set -- "$@" tests/data/h264_bframes.mp4
exec "$tool" "$@"
