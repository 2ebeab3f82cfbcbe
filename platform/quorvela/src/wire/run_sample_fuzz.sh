#!/bin/sh
# Builds the fuzz target of a received sample's path (payload, decoding by the
# type support, key check) with clang and libFuzzer and runs a bounded number
# of inputs from the seed corpus. Exits non-zero when the target crashes,
# leaks, trips a sanitizer or finds a property broken (sample_fuzz.cc).
#
#   run_sample_fuzz.sh [build-dir] [runs]
#
# Needs the Debian packages clang and libclang-rt-14-dev (the fuzzer runtime).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$here/../.." && pwd)
types=$(cd "$lib/../../types" && pwd)
out=${1:-${TMPDIR:-/tmp}/quorvela-sample-fuzz}
runs=${2:-200000}
mkdir -p "$out"
out=$(cd "$out" && pwd)
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$lib/src" -I"$lib/include" -I"$types" \
  "$here/sample_fuzz.cc" "$here/sample_codec.cpp" "$lib/src/cdr.cpp" "$types/KeyedType.cpp" "$types/FlatRecord.cpp" \
  -o "$out/sample_fuzz"
# New inputs go to a scratch corpus; the seeds in the tree stay untouched.
rm -rf "$out/corpus"
mkdir -p "$out/corpus"
cd "$out"
# The type supports write a line to standard error for each sample they
# refuse: the target's standard error is closed (libFuzzer's own reports stay).
exec ./sample_fuzz -runs="$runs" -close_fd_mask=2 -max_len=512 -max_total_time=120 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus" "$here/sample_fuzz_corpus"
