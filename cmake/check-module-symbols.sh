#!/usr/bin/env bash
# check-module-symbols.sh <module> <executable>
# Fails (listing them) when the module needs symbols that neither the executable exports nor
# the module's own libraries define: loading it would fail with "undefined symbol".
set -euo pipefail
module=$1
exe=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

defined() { nm -D --defined-only "$1" 2>/dev/null | awk 'NF >= 3 {print $3}' | sed 's/@.*//'; }

nm -D --undefined-only "$module" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u > "$tmp/undefined"
defined "$exe" | sort -u > "$tmp/exe"
comm -23 "$tmp/undefined" "$tmp/exe" > "$tmp/rest"
: > "$tmp/libs"
# The module's own libraries (its DT_NEEDED entries), where the loader finds them.
readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u > "$tmp/needed"
while read -r lib; do
  defined "$lib" >> "$tmp/libs"
done < <(ldd "$module" | awk 'NR == FNR {needed[$1]; next} $2 == "=>" && ($1 in needed) && $3 ~ /^\// {print $3}' "$tmp/needed" -)
sort -u -o "$tmp/libs" "$tmp/libs"
comm -23 "$tmp/rest" "$tmp/libs" > "$tmp/missing"
if [[ -s "$tmp/missing" ]]; then
  echo "error: $module needs symbols that $exe does not export:" >&2
  c++filt < "$tmp/missing" | sed 's/^/  /' >&2
  echo "Add the area that defines them to the module's USES list." >&2
  exit 1
fi
