#!/usr/bin/env bash
# Writes PDF files from our own HTML source with headless LibreOffice, for the PDF reader's
# tests: make_pdf_fixtures.sh SOURCE.html OUTDIR. With qpdf, an encrypted copy too. Without
# LibreOffice the folder stays empty and the tests that need it skip.
set -euo pipefail
src="$1"
out="$2"
mkdir -p "$out"
if command -v soffice >/dev/null; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  soffice --headless --norestore "-env:UserInstallation=file://$work/profile" \
    --infilter="HTML (StarWriter)" --convert-to 'pdf:writer_pdf_Export' --outdir "$work" "$src" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; exit 1; }
  mv "$work/$(basename "${src%.*}").pdf" "$out/lo_report.pdf"
  if command -v qpdf >/dev/null; then
    qpdf --encrypt secret owner 256 -- "$out/lo_report.pdf" "$out/lo_report_locked.pdf"
  fi
fi
touch "$out/stamp"
