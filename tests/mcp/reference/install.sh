#!/usr/bin/env bash
# Installs the MCP reference server ("everything") that the tool-server tests talk to, and the
# TypeScript SDK their own node test servers and the benchmarks' comparison clients use, from
# the lock file beside this script: exact versions, each package checked against its
# recorded integrity hash, and no install scripts run.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
out="$1"
mkdir -p "$out"
cp "$src/package.json" "$src/package-lock.json" "$out/"
cd "$out"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
touch "$out/stamp"
