#!/usr/bin/env bash
# The companion poll's idle cost beside a full verification of the same ledger: quib_poll_bench
# alternates the two itself (A = full verification from genesis, B = one poll that takes one new
# block), R rounds, and prints the medians and the median per-round ratio. Not part of scripts/test.
#
#   bench/companion/run.sh [BUILD_DIR] [BLOCKS] [ROUNDS]      (defaults: build, 1000, 9)
#
# BUILD_DIR must be configured with -DVESSIK_BUILD_BENCH=ON and have quib_poll_bench built.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
driver="$build/bin/quib_poll_bench"
[[ -x "$driver" ]] || { echo "missing $driver: configure with -DVESSIK_BUILD_BENCH=ON and build quib_poll_bench" >&2; exit 1; }
exec "$driver" --blocks "${2:-1000}" --rounds "${3:-9}"
