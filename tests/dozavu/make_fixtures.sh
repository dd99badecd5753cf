#!/usr/bin/env bash
# Makes the converted CSV fixtures of the document tests from our own source sheet with Debian's
# converters: headless LibreOffice writes comma, semicolon and tab files (UTF-8, quoted fields,
# a quoted line break), gnumeric's ssconvert re-writes the comma file with vertical bars and CRLF
# line ends, and iconv makes a UTF-16LE copy (with its byte-order mark) and a Latin-1 copy.
# LibreOffice also writes the sheet as XLSX, ODS and XLS (named .bin, for content sniffing),
# and pandoc, when installed, writes a small DOCX, ODT and EPUB.
# Usage: make_fixtures.sh <source .fods> <output folder>. The folder is replaced in one rename.
set -euo pipefail
src=$1
out=$2
for tool in soffice ssconvert iconv; do
  command -v "$tool" >/dev/null || { echo "make_fixtures: $tool is not installed (scripts/deps.txt)" >&2; exit 1; }
done
parent=$(dirname "$out")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.converted.XXXXXX")
trap 'rm -rf "$work"' EXIT

# LibreOffice takes one set of filter options per start, so each delimiter is one start; all of
# them share one private profile, kept apart from the user's and from other builds.
for spec in comma:44 semicolon:59 tab:9; do
  name=${spec%%:*}
  sep=${spec##*:}
  if ! soffice --headless --norestore "-env:UserInstallation=file://$work/profile" \
      --convert-to "csv:Text - txt - csv (StarCalc):$sep,34,76,1" --outdir "$work/$name" "$src" \
      >"$work/soffice.log" 2>&1; then
    cat "$work/soffice.log" >&2
    exit 1
  fi
  base=$(basename "${src%.*}")
  [[ -s "$work/$name/$base.csv" ]] || { echo "make_fixtures: LibreOffice wrote no $name file" >&2; cat "$work/soffice.log" >&2; exit 1; }
  mv "$work/$name/$base.csv" "$work/lo_$name.csv"
  rmdir "$work/$name"
done
# The same sheet as packages and legacy workbooks, for content sniffing.
for fmt in xlsx ods xls; do
  if ! soffice --headless --norestore "-env:UserInstallation=file://$work/profile" \
      --convert-to "$fmt" --outdir "$work/sheets" "$src" >"$work/soffice.log" 2>&1; then
    cat "$work/soffice.log" >&2
    exit 1
  fi
  mv "$work/sheets/$(basename "${src%.*}").$fmt" "$work/lo_sheet.$fmt.bin"
done
rmdir "$work/sheets"
rm -rf "$work/profile" "$work/soffice.log"

# pandoc is optional: when present it adds its DOCX, ODT and EPUB writers' packages.
if command -v pandoc >/dev/null; then
  printf '# Title\n\nSome *text*.\n' >"$work/doc.md"
  for fmt in docx odt epub; do
    pandoc -s --metadata title=T "$work/doc.md" -o "$work/pandoc.$fmt.bin" -t "$fmt" 2>/dev/null || true
  done
  rm -f "$work/doc.md"
fi

ssconvert -T Gnumeric_stf:stf_assistant -O 'separator=| quoting-mode=auto' \
  "$work/lo_comma.csv" "$work/gnumeric_bar.csv" 2>"$work/ssconvert.log" || { cat "$work/ssconvert.log" >&2; exit 1; }
rm -f "$work/ssconvert.log"
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$work/lo_comma.csv"; } >"$work/utf16le.csv"
iconv -f UTF-8 -t LATIN1 "$work/lo_semicolon.csv" >"$work/latin1.csv"
touch "$work/stamp"

# Swap the finished set in so that a reader never sees half of it.
old="$out.old.$$"
if [[ -e "$out" ]]; then mv "$out" "$old"; fi
mv "$work" "$out"
rm -rf "$old"
