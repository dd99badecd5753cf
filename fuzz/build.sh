#!/usr/bin/env bash
# Builds the interpreter's libFuzzer target with clang (ASan + UBSan) and, with "run",
# fuzzes it for FUZZ_SECONDS (default 300) over fuzz/corpus/interpreter.
#   fuzz/build.sh            build only, into build-fuzz/interpreter_fuzz
#   fuzz/build.sh run        build, then fuzz into a scratch corpus seeded from the saved one
#   fuzz/build.sh merge DIR  fold new finds from DIR into the saved corpus (kept small)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
mkdir -p "$out"
CXX="${CXX:-clang++}"
srcs=("$root"/src/executor/*.cpp "$root/src/core/unicode.cpp")
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -I"$root/fuzz" "${srcs[@]}" "$root/fuzz/interpreter_fuzz.cpp" \
  $(pkg-config --cflags --libs libutf8proc) -o "$out/interpreter_fuzz"
echo "built $out/interpreter_fuzz"

case "${1:-}" in
  run)
    scratch="$out/corpus"
    mkdir -p "$scratch"
    "$out/interpreter_fuzz" -max_total_time="${FUZZ_SECONDS:-300}" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -dict="$root/fuzz/interpreter.dict" -jobs="${FUZZ_JOBS:-1}" -workers="${FUZZ_JOBS:-1}" \
      "$scratch" "$root/fuzz/corpus/interpreter"
    ;;
  merge)
    "$out/interpreter_fuzz" -merge=1 -max_len=512 "$root/fuzz/corpus/interpreter" "${2:?scratch corpus dir}"
    ;;
esac
