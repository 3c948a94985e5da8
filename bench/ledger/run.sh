#!/usr/bin/env bash
# Sets the ledger's verification beside openssl's own P-256 verify rate on the same machine:
# rounds of `openssl speed ecdsap256` (A) and ledger_bench (B) alternate, A B A B, and the
# medians are reported with per-round ratios. Both sides count processor time, so a busy
# machine slows neither figure. Not part of scripts/test.
#
#   bench/ledger/run.sh [BUILD_DIR] [SECONDS] [ROUNDS]      (defaults: build, 1, 7)
#
# Three 1,000-block ledgers: plain life blocks; blocks that each carry a step update (the
# observation and its admission are signed too); and a mix of life blocks, step updates and
# hand-overs between a phone and a desktop (each with a signed offer and ready).
# Full: signatures checked per processor second against openssl's verifies per second.
# Incremental (one new block on the accepted rest): the cost of the signatures that run really
# checks (the genesis and the new block, plus the new block's records) against the run's cost.
#
# BUILD_DIR must be configured with -DVESSIK_BUILD_BENCH=ON and have ledger_bench built.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
seconds="${2:-1}"
rounds="${3:-7}"
driver="$build/bin/ledger_bench"
[[ -x "$driver" ]] || { echo "missing $driver: configure with -DVESSIK_BUILD_BENCH=ON and build ledger_bench" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is needed" >&2; exit 1; }

samples="$(mktemp)"
trap 'rm -f "$samples"' EXIT

for ((round = 1; round <= rounds; round++)); do
    # -mr prints "+F4:index:bits:sign/s:verify/s".
    speed="$(openssl speed -seconds "$seconds" -mr ecdsap256 2>/dev/null | awk -F: '/^\+F4:/ { print $5 }')"
    [[ -n "$speed" ]] || { echo "could not read openssl speed's verify/s" >&2; exit 1; }
    echo "$round openssl_verify_per_s $speed" >>"$samples"
    "$driver" --blocks 1000 --seconds "$seconds" | sed "s/^/$round /" >>"$samples"
done

awk -v rounds="$rounds" '
    { value[$1, $2] = $3; keys[$2] = 1 }
    function median(list, n,    i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
        return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    function medianOf(key,    r, list) { for (r = 1; r <= rounds; r++) list[r] = value[r, key]; return median(list, rounds) }
    function ratioFull(name,    r, list) {
        for (r = 1; r <= rounds; r++) list[r] = value[r, name "_full_signatures_per_s"] / value[r, "openssl_verify_per_s"]
        return median(list, rounds)
    }
    function ratioIncremental(name,    r, list, anchor) {
        for (r = 1; r <= rounds; r++) {
            anchor = value[r, name "_incremental_signatures"] / value[r, "openssl_verify_per_s"] * 1e6
            list[r] = anchor / value[r, name "_incremental_us"]
        }
        return median(list, rounds)
    }
    END {
        printf "rounds: %d (A = openssl speed ecdsap256, B = ledger_bench, alternating; medians)\n", rounds
        printf "openssl verify/s:                     %9.0f\n", medianOf("openssl_verify_per_s")
        printf "P256PublicKey verify/s (one key):     %9.0f\n", medianOf("our_p256_verify_per_s")
        for (i = 1; i <= 3; i++) {
            name = i == 1 ? "plain" : i == 2 ? "steps" : "mix"
            printf "%-6s %5d signatures; full: %8.0f signatures/s, ratio to openssl %.2f\n", name,
                   medianOf(name "_signatures"), medianOf(name "_full_signatures_per_s"), ratioFull(name)
            printf "       one new block: %6.1f us for %d signatures, openssl cost / ours %.2f\n",
                   medianOf(name "_incremental_us"), medianOf(name "_incremental_signatures"), ratioIncremental(name)
        }
    }' "$samples"
