#!/usr/bin/env bash
# Builds the workbook readers' libFuzzer target with clang (ASan + UBSan) and, with "run",
# fuzzes it for FUZZ_SECONDS (default 300) over fuzz/corpus/sheet (XLSX, XLSB, XLS and ODS
# seeds).
#   fuzz/sheet_build.sh            build only, into build-fuzz/sheet_fuzz
#   fuzz/sheet_build.sh run        build, then fuzz into a scratch corpus seeded from the saved one
#   fuzz/sheet_build.sh merge DIR  fold new finds from DIR into the saved corpus (kept small)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
mkdir -p "$out"
CXX="${CXX:-clang++}"
srcs=("$root"/src/dozavu/formats/sheet/*.cpp "$root"/src/dozavu/formats/odf/*.cpp "$root"/src/dozavu/package/*.cpp
      "$root"/src/dozavu/shared/*.cpp "$root"/src/dozavu/model/*.cpp "$root/src/dozavu/error.cpp"
      "$root/src/core/unicode.cpp" "$root/src/core/log.cpp")
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -I"$root/fuzz" "${srcs[@]}" "$root/fuzz/sheet_fuzz.cpp" \
  $(pkg-config --cflags --libs libutf8proc libzip) -o "$out/sheet_fuzz"
echo "built $out/sheet_fuzz"

case "${1:-}" in
  run)
    scratch="$out/corpus-sheet"
    mkdir -p "$scratch"
    "$out/sheet_fuzz" -max_total_time="${FUZZ_SECONDS:-300}" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -jobs="${FUZZ_JOBS:-1}" -workers="${FUZZ_JOBS:-1}" "$scratch" "$root/fuzz/corpus/sheet"
    ;;
  merge)
    "$out/sheet_fuzz" -merge=1 -max_len=65536 "$root/fuzz/corpus/sheet" "${2:?scratch corpus dir}"
    ;;
esac
