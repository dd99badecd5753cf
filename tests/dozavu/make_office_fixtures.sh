#!/usr/bin/env bash
# Makes the office fixtures of the document tests with Debian's converters from our flat sources:
# headless LibreOffice writes RTF, DOCX, DOC and ODT from the text documents, PPT, PPTX and ODP
# from the decks, and XLSX, XLS and ODS from the workbooks; gnumeric's ssconvert writes XLSX and
# XLS from the LibreOffice-made ODS; pandoc, when installed, writes RTF, PPTX and ODT from the
# same text as Markdown, and calibre's ebook-convert, when installed, an EPUB from our HTML book.
# Files are named <producer>_<source>.<format>.
# Usage: make_office_fixtures.sh <fixtures folder> <output folder>. The folder is replaced in one rename.
set -euo pipefail
src=$1
out=$2
for tool in soffice ssconvert; do
  command -v "$tool" >/dev/null || { echo "make_office_fixtures: $tool is not installed (scripts/deps.txt)" >&2; exit 1; }
done
parent=$(dirname "$out")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.office.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One LibreOffice start per target format converts all of that format's sources; the starts run
# side by side, each with a private profile of its own (two instances cannot share one).
convert() {
  local fmt=$1
  shift
  local dir="$work/lo.$fmt"
  local files=()
  for f in "$@"; do files+=("$src/$f"); done
  if ! soffice --headless --norestore "-env:UserInstallation=file://$dir/profile" \
      --convert-to "$fmt" --outdir "$dir/out" "${files[@]}" >"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    return 1
  fi
  for f in "$@"; do
    local base=${f%.*}
    [[ -s "$dir/out/$base.$fmt" ]] || { echo "make_office_fixtures: LibreOffice wrote no $base.$fmt" >&2; cat "$dir.log" >&2; return 1; }
    mv "$dir/out/$base.$fmt" "$work/lo_$base.$fmt"
  done
  rm -rf "$dir" "$dir.log"
}
pids=()
convert rtf report.fodt features.fodt scripts.fodt & pids+=($!)
convert docx report.fodt outline.fodt features.fodt scripts.fodt & pids+=($!)
convert doc outline.fodt features.fodt scripts.fodt & pids+=($!)
convert odt outline.fodt features.fodt & pids+=($!)
convert epub outline.fodt & pids+=($!)
convert ppt deck.fodp slides.fodp chart.fodp & pids+=($!)
convert pptx slides.fodp chart.fodp & pids+=($!)
convert odp slides.fodp chart.fodp & pids+=($!)
convert xlsx workbook.fods dates1904.fods & pids+=($!)
convert xls workbook.fods dates1904.fods & pids+=($!)
convert ods workbook.fods dates1904.fods tails.fods & pids+=($!)
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[[ $failed -eq 0 ]] || exit 1

# gnumeric reads the OpenDocument workbooks LibreOffice wrote and writes its own XLSX and XLS.
for base in workbook dates1904; do
  ssconvert "$work/lo_$base.ods" "$work/gnumeric_$base.xlsx" >"$work/ssconvert.log" 2>&1 &&
    ssconvert -T Gnumeric_Excel:excel_biff8 "$work/lo_$base.ods" "$work/gnumeric_$base.xls" >>"$work/ssconvert.log" 2>&1 ||
    { cat "$work/ssconvert.log" >&2; exit 1; }
done
# gnumeric's own workbook whose date format is set on a whole column: the cells carry no style.
ssconvert "$src/column_dates.gnumeric" "$work/gnumeric_column_dates.xlsx" >"$work/ssconvert.log" 2>&1 ||
  { cat "$work/ssconvert.log" >&2; exit 1; }
rm -f "$work/ssconvert.log"

if command -v pandoc >/dev/null; then
  pandoc -s "$src/report.md" -t rtf -o "$work/pandoc_report.rtf" 2>/dev/null || true
  pandoc "$src/report.md" -o "$work/pandoc_report.pptx" 2>/dev/null || true
  pandoc "$src/report.md" -o "$work/pandoc_report.odt" 2>/dev/null || true
fi
if command -v ebook-convert >/dev/null; then
  # The book's one picture, a green 1x1 PNG, next to a copy of the book.
  mkdir "$work/book"
  cp "$src/book.html" "$work/book/book.html"
  echo iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC |
    base64 -d >"$work/book/dot.png"
  CALIBRE_CONFIG_DIRECTORY="$work/book/config" ebook-convert "$work/book/book.html" "$work/calibre_book.epub" \
    --no-default-epub-cover >"$work/book/log" 2>&1 ||
    { cat "$work/book/log" >&2; exit 1; }
  rm -rf "$work/book"
fi
touch "$work/stamp"
old="$out.old.$$"
if [[ -e "$out" ]]; then mv "$out" "$old"; fi
mv "$work" "$out"
rm -rf "$old"
