#!/usr/bin/env bash
# Measures ttyshuttle and dirsafe beside the plain tools that do the same job, in one run, and
# prints the ratios. Not part of scripts/test. The per-call cost is the CPU of the spawned
# programs themselves (getrusage of the children), batches of each alternating.
#
#   bench/tools/run.sh [BUILD_DIR [SECTION ...]]     (default: build, every section)
#
# Sections: throughput, latency, reads, calls.
# Uses hyperfine when it is installed, otherwise a plain timing loop; needs g++ for the latency
# driver and util-linux's script for the comparison.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
sections=("${@:2}")
want() { [[ ${#sections[@]} -eq 0 || " ${sections[*]} " == *" $1 "* ]]; }
ttyshuttle="$build/bin/ttyshuttle"
dirsafe="$build/bin/dirsafe"
for program in "$ttyshuttle" "$dirsafe"; do
    [[ -x "$program" ]] || { echo "missing $program: build first" >&2; exit 1; }
done
command -v script >/dev/null || { echo "script (util-linux) is needed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Median wall time of a shell command, in seconds (a loop's mean without hyperfine).
seconds() {
    local runs="$1" command="$2"
    if command -v hyperfine >/dev/null; then
        hyperfine --style none --warmup 2 --runs "$runs" --export-json "$work/run.json" "$command" \
            >/dev/null 2>>"$work/hyperfine.log"
        jq -r '.results[0].median' "$work/run.json"
    else
        local start end
        bash -c "$command"
        start=$(date +%s%N)
        for ((i = 0; i < runs; i++)); do bash -c "$command"; done
        end=$(date +%s%N)
        awk -v s="$start" -v e="$end" -v n="$runs" 'BEGIN { printf "%.6f\n", (e - s) / 1e9 / n }'
    fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.1f", bytes / s / 1048576 }'; }

echo "timing with: $(command -v hyperfine >/dev/null && hyperfine --version || echo 'a shell loop')"

# Standard input of both bridges: a FIFO opened read-write, so it never ends and never delivers.
mkfifo "$work/quiet"

if want throughput; then
    echo
    echo "== terminal output throughput: ttyshuttle vs script -q (same command) =="
    tty_bytes=$((64 * 1048576))
    producer="head -c $tty_bytes /dev/zero"
    t_shuttle=$(seconds 5 "'$ttyshuttle' $producer <>'$work/quiet' >/dev/null 2>/dev/null")
    t_script=$(seconds 5 "script -q -c '$producer' /dev/null <>'$work/quiet' >/dev/null 2>/dev/null")
    printf '%-28s %8s MiB/s\n' "ttyshuttle" "$(mbps $tty_bytes "$t_shuttle")" "script -q" "$(mbps $tty_bytes "$t_script")"
    echo "ratio ttyshuttle/script throughput: $(ratio "$t_script" "$t_shuttle")"
fi

if want latency; then
    echo
    echo "== keystroke latency: framed input to acknowledgement and echo =="
    g++ -O2 -std=c++20 "$repo/bench/tools/frame_latency.cpp" -o "$work/frame_latency"
    rounds=300
    {
        "$work/frame_latency" $rounds -- framed "$ttyshuttle" --vessik-framed-input-v1 /bin/cat
        "$work/frame_latency" $rounds -- plain "$ttyshuttle" /bin/cat
        "$work/frame_latency" $rounds -- script "$(command -v script)" -q -c cat /dev/null
    } >"$work/latency.txt"
    printf '%-28s %10s %10s\n' "measure (us)" "median" "p99"
    while read -r name median p99; do printf '%-28s %10s %10s\n' "$name" "$median" "$p99"; done <"$work/latency.txt"
    median_of() { awk -v n="$1" '$1 == n { print $2 }' "$work/latency.txt"; }
    echo "ratio framed echo / script echo (median): $(ratio "$(median_of framed_echo_us)" "$(median_of script_echo_us)")"
    echo "ratio framed echo / plain echo (median):  $(ratio "$(median_of framed_echo_us)" "$(median_of plain_echo_us)")"
    echo "ratio framed ack / framed echo (median):  $(ratio "$(median_of framed_ack_us)" "$(median_of framed_echo_us)")"
fi

mkdir "$work/ws"
head -c 100 /dev/urandom >"$work/ws/small.txt"
pin() { stat -c '%d %i' "$1"; }
read -r device inode < <(pin "$work/ws")
printf '%s\0%s\0%s\0%s\0' "$work/ws" "$device" "$inode" big.bin >"$work/big.req"
printf '%s\0%s\0%s\0%s\0' "$work/ws" "$device" "$inode" small.txt >"$work/small.req"

if want reads; then
    echo
    echo "== workspace reads: dirsafe vs cat =="
    big_bytes=$((512 * 1048576))
    head -c "$big_bytes" /dev/urandom >"$work/ws/big.bin"
    cat "$work/ws/big.bin" >/dev/null   # in the page cache for both
    t_dirsafe_big=$(seconds 10 "'$dirsafe' <'$work/big.req' >/dev/null")
    t_cat_big=$(seconds 10 "cat '$work/ws/big.bin' >/dev/null")
    printf '%-28s %8s MiB/s\n' "dirsafe (512 MiB)" "$(mbps $big_bytes "$t_dirsafe_big")" "cat (512 MiB)" "$(mbps $big_bytes "$t_cat_big")"
    echo "ratio dirsafe/cat throughput: $(ratio "$t_cat_big" "$t_dirsafe_big")"
fi

if want calls; then
    echo
    echo "== per-call cost on a small file: dirsafe vs cat (spawned as the runtime does, A B A B) =="
    g++ -O2 -std=c++20 "$repo/bench/tools/call_cost.cpp" -o "$work/call_cost"
    "$work/call_cost" 21 200 dirsafe "$work/small.req" "$dirsafe" --- cat - "$(command -v cat)" "$work/ws/small.txt" \
        >"$work/calls.txt"
    printf '%-28s %10s %10s\n' "per call (us, median)" "cpu" "wall"
    for name in dirsafe cat; do
        printf '%-28s %10s %10s\n' "$name (100 B)" \
            "$(awk -v k="${name}_cpu_us" '$1 == k { print $2 }' "$work/calls.txt")" \
            "$(awk -v k="${name}_wall_us" '$1 == k { print $2 }' "$work/calls.txt")"
    done
    echo "ratio dirsafe/cat per-call CPU:  $(awk '$1 == "cpu_ratio" { print $2 }' "$work/calls.txt")"
    echo "ratio dirsafe/cat per-call wall: $(awk '$1 == "wall_ratio" { print $2 }' "$work/calls.txt")"
    echo "dirsafe needs: $(ldd "$dirsafe" | awk '$1 !~ /vdso/ { print $1 }' | tr '\n' ' ')"
fi
