#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs its main job against the bundled
# stand-ins: a simulated busy SQL Server, the fake hosted API and an aggregator sink, all on
# loopback. Prints a summary of what reached them. QZ_DEMO_SECONDS sets the run's length.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qz-mssql-metrics qz-demo

build/src/agents/qz-mssql-metrics/qz-mssql-metrics -version
build/tools/demo/qz-demo --seconds "${QZ_DEMO_SECONDS:-30}"
