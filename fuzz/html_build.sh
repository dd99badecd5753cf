#!/usr/bin/env bash
# Builds the HTML content builder's libFuzzer target with clang (ASan + UBSan) and, with "run",
# fuzzes it for FUZZ_SECONDS (default 300) over fuzz/corpus/html.
#   fuzz/html_build.sh            build only, into build-fuzz/html_fuzz
#   fuzz/html_build.sh run        build, then fuzz into a scratch corpus seeded from the saved one
#   fuzz/html_build.sh merge DIR  fold new finds from DIR into the saved corpus (kept small)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
mkdir -p "$out"
CXX="${CXX:-clang++}"
srcs=("$root/src/dozavu/package/xml.cpp" "$root/src/dozavu/shared/encoding.cpp" "$root/src/dozavu/shared/text.cpp"
      "$root/src/dozavu/shared/header.cpp" "$root/src/dozavu/shared/html/css.cpp"
      "$root/src/dozavu/shared/html/builder.cpp" "$root/src/dozavu/model/document.cpp"
      "$root/src/dozavu/model/table.cpp" "$root/src/dozavu/error.cpp" "$root/src/core/unicode.cpp"
      "$root/src/core/log.cpp")
srcs+=("$root"/src/dozavu/render/markdown/*.cpp)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -I"$root/fuzz" "${srcs[@]}" "$root/fuzz/html_fuzz.cpp" \
  $(pkg-config --cflags --libs libutf8proc) -o "$out/html_fuzz"
echo "built $out/html_fuzz"

case "${1:-}" in
  run)
    scratch="$out/corpus-html"
    mkdir -p "$scratch"
    "$out/html_fuzz" -max_total_time="${FUZZ_SECONDS:-300}" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -dict="$root/fuzz/html.dict" "$scratch" "$root/fuzz/corpus/html"
    ;;
  merge)
    "$out/html_fuzz" -merge=1 -max_len=2048 "$root/fuzz/corpus/html" "${2:?scratch corpus dir}"
    ;;
esac
