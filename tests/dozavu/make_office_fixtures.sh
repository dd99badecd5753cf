#!/usr/bin/env bash
# Makes the office fixtures of the document tests with Debian's converters: headless LibreOffice
# writes RTF and ODT from our flat text documents and PPT, PPTX and ODP from our flat decks, and
# pandoc, when installed, writes RTF, PPTX and ODT from the same text as Markdown.
# Usage: make_office_fixtures.sh <fixtures folder> <output folder>. The folder is replaced in one rename.
set -euo pipefail
src=$1
out=$2
command -v soffice >/dev/null || { echo "make_office_fixtures: soffice is not installed (scripts/deps.txt)" >&2; exit 1; }
parent=$(dirname "$out")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.office.XXXXXX")
trap 'rm -rf "$work"' EXIT
for spec in report.fodt:rtf deck.fodp:ppt slides.fodp:pptx slides.fodp:odp outline.fodt:odt outline.fodt:docx; do
  file=${spec%%:*}
  fmt=${spec##*:}
  if ! soffice --headless --norestore "-env:UserInstallation=file://$work/profile" \
      --convert-to "$fmt" --outdir "$work/lo" "$src/$file" >"$work/soffice.log" 2>&1; then
    cat "$work/soffice.log" >&2
    exit 1
  fi
  [[ -s "$work/lo/${file%.*}.$fmt" ]] || { echo "make_office_fixtures: LibreOffice wrote no $fmt file" >&2; cat "$work/soffice.log" >&2; exit 1; }
  mv "$work/lo/${file%.*}.$fmt" "$work/lo_${file%.*}.$fmt"
done
rm -rf "$work/lo" "$work/profile" "$work/soffice.log"
if command -v pandoc >/dev/null; then
  pandoc -s "$src/report.md" -t rtf -o "$work/pandoc_report.rtf" 2>/dev/null || true
  pandoc "$src/report.md" -o "$work/pandoc_report.pptx" 2>/dev/null || true
  pandoc "$src/report.md" -o "$work/pandoc_report.odt" 2>/dev/null || true
fi
touch "$work/stamp"
old="$out.old.$$"
if [[ -e "$out" ]]; then mv "$out" "$old"; fi
mv "$work" "$out"
rm -rf "$old"
