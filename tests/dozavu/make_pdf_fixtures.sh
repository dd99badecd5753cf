#!/usr/bin/env bash
# Writes PDF files from our own HTML source with headless LibreOffice, for the PDF reader's
# tests: make_pdf_fixtures.sh SOURCE.html OUTDIR (and pdf_bidi.html beside the source, right-
# to-left text, as lo_bidi.pdf). With qpdf, an encrypted copy too; with img2pdf,
# a two-page scan (pictures only) and, with qpdf, the report followed by the scan in one file.
# Without LibreOffice the folder stays empty and the tests that need it skip.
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
  # Arabic and Hebrew lines, and a line mixing them with English and digits, beside the report.
  bidi="$(dirname "$src")/pdf_bidi.html"
  soffice --headless --norestore "-env:UserInstallation=file://$work/profile" \
    --infilter="HTML (StarWriter)" --convert-to 'pdf:writer_pdf_Export' --outdir "$work" "$bidi" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; exit 1; }
  mv "$work/pdf_bidi.pdf" "$out/lo_bidi.pdf"
  if command -v qpdf >/dev/null; then
    qpdf --encrypt secret owner 256 -- "$out/lo_report.pdf" "$out/lo_report_locked.pdf"
  fi
  if command -v img2pdf >/dev/null; then
    # Two grey "scanned pages" as PNG pictures, written without any image tool.
    python3 - "$work" <<'PY'
import struct, sys, zlib
def png(path, w, h, shade):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes((shade + x // 8) % 256 for x in range(w)) for _ in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
png(sys.argv[1] + "/page1.png", 400, 560, 120)
png(sys.argv[1] + "/page2.png", 400, 560, 200)
PY
    img2pdf --pagesize A4 "$work/page1.png" "$work/page2.png" -o "$out/img2pdf_scan.pdf"
    if command -v qpdf >/dev/null; then
      qpdf --empty --pages "$out/lo_report.pdf" "$out/img2pdf_scan.pdf" -- "$out/qpdf_mixed.pdf"
    fi
  fi
fi
touch "$out/stamp"
