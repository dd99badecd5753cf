#!/usr/bin/env bash
# Writes binary Word files from our own HTML source with headless LibreOffice, for the DOC
# reader's tests: make_doc_fixtures.sh SOURCE.html OUTDIR. Without LibreOffice the folder stays
# empty and the tests that need it skip.
set -euo pipefail
src="$1"
out="$2"
mkdir -p "$out"
if command -v soffice >/dev/null; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  soffice --headless --norestore "-env:UserInstallation=file://$work/profile" \
    --infilter="HTML (StarWriter)" --convert-to 'doc:MS Word 97' --outdir "$work" "$src" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; exit 1; }
  mv "$work/$(basename "${src%.*}").doc" "$out/lo_report.doc"
fi
touch "$out/stamp"
