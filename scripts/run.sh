#!/usr/bin/env bash
# Sets up everything (idempotent), builds the release configuration and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
# Until the plug-in registers its decoders, the main job is the end-to-end examples: packets of
# real files demuxed and checked against ffprobe, and the decoder stream template.
ctest --preset release -R 'FileRawStream|StreamDecoderImpl'
