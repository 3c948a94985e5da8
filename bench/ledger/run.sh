#!/usr/bin/env bash
# Verifies a 1,000-block residence ledger in full and incrementally (one new block) and sets the
# rates beside `openssl speed ecdsap256` on the same machine: one signature check per block is
# the floor of a full verification; an incremental one checks two (the genesis and the new block).
# Not part of scripts/test.
#
#   bench/ledger/run.sh [BUILD_DIR] [SECONDS]      (defaults: build, 3)
#
# BUILD_DIR must be configured with -DVESSIK_BUILD_BENCH=ON and have ledger_bench built.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
seconds="${2:-3}"
driver="$build/bin/ledger_bench"
[[ -x "$driver" ]] || { echo "missing $driver: configure with -DVESSIK_BUILD_BENCH=ON and build ledger_bench" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is needed" >&2; exit 1; }

value() { awk -v key="$1" '$1 == key { print $2 }' <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ours="$("$driver" --blocks 1000 --seconds "$seconds")"
# glibc hands the heap's top back to the kernel after every large free; where page faults are
# dear (virtual machines) that, not the ledger, dominates the incremental figure. The second run
# keeps the heap to show the difference.
kept="$(GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824 "$driver" --blocks 1000 --seconds "$seconds")"
speed="$(openssl speed -seconds "$seconds" ecdsap256 2>/dev/null | awk '/ecdsa \(nistp256\)/ { print $NF }' | tail -1)"
[[ -n "$speed" ]] || { echo "could not read openssl speed's verify/s" >&2; exit 1; }

full="$(value full_blocks_per_s "$ours")"
incremental="$(value incremental_blocks_per_s "$ours")"
unchanged="$(value unchanged_ledgers_per_s "$ours")"
floor="$(value our_p256_verify_per_s "$ours")"
keptIncremental="$(value incremental_blocks_per_s "$kept")"
keptUnchanged="$(value unchanged_ledgers_per_s "$kept")"

echo "openssl speed ecdsap256 verify/s:        $speed"
echo "P256PublicKey verify/s (same key):       $floor    ratio to openssl $(ratio "$floor" "$speed")"
echo "full verification, blocks/s:             $full    ratio to openssl $(ratio "$full" "$speed")"
echo "incremental (1 new block), blocks/s:     $incremental    ratio to openssl/2 $(ratio "$incremental" "$(awk -v s="$speed" 'BEGIN { print s / 2 }')")"
echo "  with the heap kept:                    $keptIncremental    ratio to openssl/2 $(ratio "$keptIncremental" "$(awk -v s="$speed" 'BEGIN { print s / 2 }')")"
echo "accepted ledger again, ledgers/s:        $unchanged    (no cryptography)"
echo "  with the heap kept:                    $keptUnchanged"
