#!/usr/bin/env bash
# Runs client_test.mjs against TARNU_CLI, or skips (status 77, which CTest
# reports as skipped) with the reason when Node.js or the SDK is missing.
# scripts/setup.sh installs the SDK here (npm ci) when Node.js is present.
# Usage: run_client_test.sh TARNU_CLI
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: Node.js is not installed; the MCP client test needs it and the SDK (scripts/setup.sh)"
  exit 77
fi
if [ ! -f "$here/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  echo "SKIP: the MCP SDK is not installed in tests/mcp/node_modules; run scripts/setup.sh (npm ci there)"
  exit 77
fi
exec node "$here/client_test.mjs" "$1"
