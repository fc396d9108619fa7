#!/bin/sh
# Runs the loader fuzz target for a bounded time on a copy of the seed corpus,
# with a private /dev/shm.  Fails when libFuzzer finds a crash, a leak
# or a sanitizer report; the input that did it is left in WORK/artifacts/.
#
#   run_fuzz.sh FUZZER SEEDS WORK SECONDS
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
here=$(dirname "$0")
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
exec "$here/../fixtures/private_shm.sh" "$fuzzer" \
	-max_total_time="$seconds" -max_len=8192 -timeout=10 -close_fd_mask=2 \
	-print_final_stats=1 -artifact_prefix="$work/artifacts/" \
	"$work/corpus" "$seeds"
