#!/bin/sh
# Runs one fuzz target over the kept inputs of tests/fixtures/<target>-fuzz:
#   run.sh fresh|keep FUZZER KEPT_INPUTS WORKDIR [libFuzzer options...]
# What it finds new goes to WORKDIR/corpus (emptied first with `fresh`, so a
# run with -runs and -seed tries the same inputs every time), never into the
# kept inputs; what fails lands in WORKDIR/artifacts.
set -eu
mode=$1 fuzzer=$2 kept=$3 work=$4
shift 4
[ "$mode" = fresh ] && rm -rf "$work/corpus"
rm -rf "$work/artifacts"
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" "$work/corpus" "$kept" -max_len=65536 -rss_limit_mb=1024 -timeout=10 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@"
