/*
 * Maps encoding labels to names and converts bytes to UTF-8. Both public functions look the label
 * up through find in kLabels: for_label returns the canonical name, while decode uses the iconv
 * name to open a converter and runs it over the input, stepping past each malformed spot by hand.
 * UTF-8 input takes a separate path without iconv. No state is kept between calls.
 */
#include "dozavu/shared/encoding.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>

#include "core/unicode.hpp"

namespace dozavu::shared::encoding {

namespace {
// One label with its canonical name and the name handed to iconv. Several labels can share an
// encoding: both "ascii" and "latin1" lead to windows-1252. Labels must be entered in lower case,
// because find lowers the input before comparing exactly.
struct Entry {
  std::string_view label, name, iconv_name;
};
// Labels of the WHATWG Encoding Standard for the encodings iconv can serve.
constexpr Entry kLabels[] = {
    {"unicode-1-1-utf-8", "utf-8", "UTF-8"}, {"unicode11utf8", "utf-8", "UTF-8"}, {"unicode20utf8", "utf-8", "UTF-8"},
    {"utf-8", "utf-8", "UTF-8"}, {"utf8", "utf-8", "UTF-8"}, {"x-unicode20utf8", "utf-8", "UTF-8"},
    {"866", "ibm866", "IBM866"}, {"cp866", "ibm866", "IBM866"}, {"csibm866", "ibm866", "IBM866"}, {"ibm866", "ibm866", "IBM866"},
    {"csisolatin2", "iso-8859-2", "ISO-8859-2"}, {"iso-8859-2", "iso-8859-2", "ISO-8859-2"}, {"iso8859-2", "iso-8859-2", "ISO-8859-2"},
    {"latin2", "iso-8859-2", "ISO-8859-2"}, {"l2", "iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "iso-8859-3", "ISO-8859-3"}, {"latin3", "iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "iso-8859-4", "ISO-8859-4"}, {"latin4", "iso-8859-4", "ISO-8859-4"},
    {"cyrillic", "iso-8859-5", "ISO-8859-5"}, {"iso-8859-5", "iso-8859-5", "ISO-8859-5"},
    {"arabic", "iso-8859-6", "ISO-8859-6"}, {"iso-8859-6", "iso-8859-6", "ISO-8859-6"},
    {"greek", "iso-8859-7", "ISO-8859-7"}, {"iso-8859-7", "iso-8859-7", "ISO-8859-7"},
    {"hebrew", "iso-8859-8", "ISO-8859-8"}, {"iso-8859-8", "iso-8859-8", "ISO-8859-8"},
    {"iso-8859-10", "iso-8859-10", "ISO-8859-10"}, {"latin6", "iso-8859-10", "ISO-8859-10"},
    {"iso-8859-13", "iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "iso-8859-15", "ISO-8859-15"}, {"latin9", "iso-8859-15", "ISO-8859-15"}, {"l9", "iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "iso-8859-16", "ISO-8859-16"},
    {"koi8-r", "koi8-r", "KOI8-R"}, {"koi8", "koi8-r", "KOI8-R"}, {"koi8_r", "koi8-r", "KOI8-R"}, {"cskoi8r", "koi8-r", "KOI8-R"},
    {"koi8-u", "koi8-u", "KOI8-U"}, {"koi8-ru", "koi8-u", "KOI8-U"},
    {"macintosh", "macintosh", "MACINTOSH"}, {"mac", "macintosh", "MACINTOSH"}, {"x-mac-roman", "macintosh", "MACINTOSH"},
    {"dos-874", "windows-874", "CP874"}, {"windows-874", "windows-874", "CP874"}, {"tis-620", "windows-874", "CP874"},
    {"cp1250", "windows-1250", "CP1250"}, {"windows-1250", "windows-1250", "CP1250"}, {"x-cp1250", "windows-1250", "CP1250"},
    {"cp1251", "windows-1251", "CP1251"}, {"windows-1251", "windows-1251", "CP1251"}, {"x-cp1251", "windows-1251", "CP1251"},
    {"ansi_x3.4-1968", "windows-1252", "CP1252"}, {"ascii", "windows-1252", "CP1252"}, {"cp1252", "windows-1252", "CP1252"},
    {"cp819", "windows-1252", "CP1252"}, {"csisolatin1", "windows-1252", "CP1252"}, {"ibm819", "windows-1252", "CP1252"},
    {"iso-8859-1", "windows-1252", "CP1252"}, {"iso-ir-100", "windows-1252", "CP1252"}, {"iso8859-1", "windows-1252", "CP1252"},
    {"iso_8859-1", "windows-1252", "CP1252"}, {"l1", "windows-1252", "CP1252"}, {"latin1", "windows-1252", "CP1252"},
    {"us-ascii", "windows-1252", "CP1252"}, {"windows-1252", "windows-1252", "CP1252"}, {"x-cp1252", "windows-1252", "CP1252"},
    {"cp1253", "windows-1253", "CP1253"}, {"windows-1253", "windows-1253", "CP1253"},
    {"cp1254", "windows-1254", "CP1254"}, {"iso-8859-9", "windows-1254", "CP1254"}, {"latin5", "windows-1254", "CP1254"},
    {"windows-1254", "windows-1254", "CP1254"},
    {"cp1255", "windows-1255", "CP1255"}, {"windows-1255", "windows-1255", "CP1255"},
    {"cp1256", "windows-1256", "CP1256"}, {"windows-1256", "windows-1256", "CP1256"},
    {"cp1257", "windows-1257", "CP1257"}, {"windows-1257", "windows-1257", "CP1257"},
    {"cp1258", "windows-1258", "CP1258"}, {"windows-1258", "windows-1258", "CP1258"},
    {"gbk", "gbk", "GBK"}, {"gb2312", "gbk", "GBK"}, {"gb18030", "gb18030", "GB18030"},
    {"big5", "big5", "BIG5-HKSCS"}, {"euc-jp", "euc-jp", "EUC-JP"}, {"shift_jis", "shift_jis", "SHIFT_JIS"},
    {"sjis", "shift_jis", "SHIFT_JIS"}, {"euc-kr", "euc-kr", "EUC-KR"},
    {"unicodefffe", "utf-16be", "UTF-16BE"}, {"utf-16be", "utf-16be", "UTF-16BE"},
    {"utf-16", "utf-16le", "UTF-16LE"}, {"utf-16le", "utf-16le", "UTF-16LE"}, {"unicode", "utf-16le", "UTF-16LE"},
};

const Entry* find(std::string_view label) {
  // For example, " Latin1 " becomes "latin1" and finds the windows-1252 entry.
  std::string l = core::text::ascii_lower(core::text::trim(label));
  for (const auto& e : kLabels)
    if (e.label == l) return &e;
  return nullptr;
}

// Bytes a decoder skips after a malformed sequence: one code unit.
size_t unit_size(std::string_view name) { return name.starts_with("utf-16") ? 2 : 1; }
}  // namespace

std::optional<std::string_view> for_label(std::string_view label) {
  const Entry* e = find(label);
  if (!e) return std::nullopt;
  // The view points at a string literal in the table, so it stays valid after the caller's label
  // is gone.
  return e->name;
}

std::optional<std::string> decode(std::string_view bytes, std::string_view label) {
  const Entry* e = find(label);
  if (!e) return std::nullopt;
  // UTF-8 needs repair rather than conversion, so no converter is opened.
  if (e->name == "utf-8") return core::text::repair_utf8(bytes);
  // iconv_open needs a terminated string, which a string_view does not promise; the temporary
  // lives until the call returns.
  iconv_t cd = iconv_open("UTF-8", std::string(e->iconv_name).c_str());
  // An encoding this system's iconv does not offer gives the same empty result as an unknown
  // label.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const bool cp1252 = e->name == "windows-1252";
  const size_t unit = unit_size(e->name);
  std::string out;
  // Only a guess to save reallocations; the string still grows when the text needs more than 1.5
  // bytes per input byte.
  out.reserve(bytes.size() + bytes.size() / 2);
  // iconv takes a non-const pointer but only reads the input. It advances in and in_left itself,
  // so each round resumes where the last one stopped.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Output produced before an error is appended first, so the replacement lands at the right
    // place in the text.
    out.append(buf, static_cast<size_t>(o - buf));
    if (r != static_cast<size_t>(-1)) continue;
    // A full buffer is not bad input: it has just been emptied, and the next round goes on with
    // the remaining bytes.
    if (errno == E2BIG) continue;
    // EILSEQ or an incomplete sequence at the end: one replacement, skip one code unit.
    // windows-1252 maps its five undefined bytes to the C1 controls of the same value.
    unsigned char b = static_cast<unsigned char>(*in);
    // Byte 0x81, for instance, becomes U+0081, written as C2 81, rather than U+FFFD.
    if (cp1252) core::text::append_utf8(out, b);
    else out += "\xEF\xBF\xBD";
    // UTF-16 must move by two bytes, or the units that follow would be read out of step. The
    // minimum covers an odd last byte: with 5 bytes, one is left after two units, and subtracting
    // 2 would wrap in_left.
    size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
    // Puts the converter back in its initial shift state, so decoding after the skipped bytes does
    // not depend on what came before the error.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // The loop has no early return, so this releases the converter on every normal path once it is
  // open.
  iconv_close(cd);
  return out;
}

}  // namespace dozavu::shared::encoding
