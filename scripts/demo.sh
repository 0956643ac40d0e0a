#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qz-mssql-metrics

agent=build/src/agents/qz-mssql-metrics/qz-mssql-metrics
"$agent" -version
"$agent" -help
