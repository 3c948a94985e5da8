#!/usr/bin/env bash
# Verifies the assembled bundle and checks a running signed process, each beside its floor in the
# same run: reading and hashing every byte of the bundle, and one read of the process identity.
# Not part of scripts/test.
#
#   bench/codesign/run.sh [BUILD_DIR] [ROUNDS]      (defaults: build, 7)
#
# BUILD_DIR must be configured with -DVESSIK_BUILD_BENCH=ON and have codesign_bench and the bundle built.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
rounds="${2:-7}"
driver="$build/bin/codesign_bench"
[[ -x "$driver" ]] || { echo "missing $driver: configure with -DVESSIK_BUILD_BENCH=ON and build codesign_bench" >&2; exit 1; }
cache() { awk -F= -v key="$1" '$1 ~ "^"key":" { print $2 }' "$build/CMakeCache.txt"; }
key="$(cache VESSIK_SIGNING_KEY)"; chain="$(cache VESSIK_SIGNING_CHAIN)"
[[ -n "$key" ]] || key="$build/codesign/test-ca/team.key"
[[ -n "$chain" ]] || chain="$build/codesign/test-ca/team.pem"
"$driver" "$build/bundle/Vessik Connector.app" "$key" "$chain" --rounds "$rounds"
