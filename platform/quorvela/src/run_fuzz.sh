#!/bin/sh
# Builds one of the library's fuzz targets with clang and libFuzzer and runs a
# bounded number of inputs from its seed corpus. Exits non-zero when the
# target crashes, leaks, trips a sanitizer or finds one of its properties
# broken.
#
#   run_fuzz.sh filter|sample [build-dir] [runs]
#
#   filter  the filter language (filter/filter_fuzz.cc)
#   sample  a received sample's path: payload, decoding by the type support,
#           key check (wire/sample_fuzz.cc)
#
# Needs the Debian packages clang and libclang-rt-14-dev (the fuzzer runtime).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$here/.." && pwd)
types=$(cd "$lib/../../types" && pwd)
target=${1:-}
case "$target" in
  filter)
    sources="filter/filter_fuzz.cc filter/filter.cpp filter/type_description.cpp"
    type_sources="KeyedType.cpp"
    seeds="$here/filter/fuzz_corpus" ;;
  sample)
    sources="wire/sample_fuzz.cc wire/sample_codec.cpp"
    type_sources="KeyedType.cpp FlatRecord.cpp"
    seeds="$here/wire/sample_fuzz_corpus" ;;
  *)
    echo "usage: run_fuzz.sh filter|sample [build-dir] [runs]" >&2
    exit 2 ;;
esac
name=${target}_fuzz
out=${2:-${TMPDIR:-/tmp}/quorvela-$target-fuzz}
runs=${3:-200000}
mkdir -p "$out"
out=$(cd "$out" && pwd)
files="$here/cdr.cpp"
for f in $sources; do files="$files $here/$f"; done
for f in $type_sources; do files="$files $types/$f"; done
# shellcheck disable=SC2086 # the paths of this tree hold no blanks
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$lib/src" -I"$lib/include" -I"$types" $files -o "$out/$name"
# New inputs go to a scratch corpus; the seeds in the tree stay untouched.
rm -rf "$out/corpus"
mkdir -p "$out/corpus"
cd "$out"
# The type supports write a line to standard error for each sample they
# refuse: the target's standard error is closed (libFuzzer's own reports stay).
exec "./$name" -runs="$runs" -close_fd_mask=2 -max_len=512 -max_total_time=120 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus" "$seeds"
