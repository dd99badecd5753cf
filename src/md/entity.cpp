/*
 * Turns character references such as "&amp;" or "&#65;" into UTF-8 text and looks up emoji by
 * short name. decode copies the text between ampersands and hands each candidate either to
 * numeric, when it starts with "#", or to named; whatever neither accepts stays in the text as
 * written. Both name lookups search constant tables through find_in and keep no state, so calls do
 * not depend on each other. Emoji names are served only through emoji and play no part in decode.
 */
#include "md/entity.hpp"

#include <cstdint>

#include "core/unicode.hpp"

namespace md::entity {
namespace {

// Both views point at string literals, so a text returned from the tables stays valid for the
// whole run of the program.
struct NamedText {
  std::string_view name;
  std::string_view text;
};

// name, replacement
constexpr NamedText kEntities[] = {
    {"amp", "\x26"},
    {"lt", "\x3c"},
    {"gt", "\x3e"},
    {"quot", "\x22"},
    {"apos", "\x27"},
    {"nbsp", "\xc2\xa0"},
    {"copy", "\xc2\xa9"},
    {"reg", "\xc2\xae"},
    {"trade", "\xe2\x84\xa2"},
    {"hellip", "\xe2\x80\xa6"},
    {"mdash", "\xe2\x80\x94"},
    {"ndash", "\xe2\x80\x93"},
    {"lsquo", "\xe2\x80\x98"},
    {"rsquo", "\xe2\x80\x99"},
    {"ldquo", "\xe2\x80\x9c"},
    {"rdquo", "\xe2\x80\x9d"},
    {"laquo", "\xc2\xab"},
    {"raquo", "\xc2\xbb"},
    {"times", "\xc3\x97"},
    {"divide", "\xc3\xb7"},
    {"plusmn", "\xc2\xb1"},
    {"deg", "\xc2\xb0"},
    {"micro", "\xc2\xb5"},
    {"para", "\xc2\xb6"},
    {"sect", "\xc2\xa7"},
    {"dagger", "\xe2\x80\xa0"},
    {"bull", "\xe2\x80\xa2"},
    {"middot", "\xc2\xb7"},
    {"larr", "\xe2\x86\x90"},
    {"rarr", "\xe2\x86\x92"},
    {"uarr", "\xe2\x86\x91"},
    {"darr", "\xe2\x86\x93"},
    {"harr", "\xe2\x86\x94"},
    {"check", "\xe2\x9c\x93"},
    {"cross", "\xe2\x9c\x97"},
    {"star", "\xe2\x98\x85"},
    {"euro", "\xe2\x82\xac"},
    {"pound", "\xc2\xa3"},
    {"yen", "\xc2\xa5"},
    {"cent", "\xc2\xa2"},
    {"frac12", "\xc2\xbd"},
    {"frac14", "\xc2\xbc"},
    {"frac34", "\xc2\xbe"},
    {"infin", "\xe2\x88\x9e"},
    {"ne", "\xe2\x89\xa0"},
    {"le", "\xe2\x89\xa4"},
    {"ge", "\xe2\x89\xa5"},
    {"asymp", "\xe2\x89\x88"},
    {"alpha", "\xce\xb1"},
    {"beta", "\xce\xb2"},
    {"gamma", "\xce\xb3"},
    {"delta", "\xce\xb4"},
    {"lambda", "\xce\xbb"},
    {"mu", "\xce\xbc"},
    {"pi", "\xcf\x80"},
    {"sigma", "\xcf\x83"},
    {"omega", "\xcf\x89"},
    {"Delta", "\xce\x94"},
    {"Omega", "\xce\xa9"},
    {"ensp", "\x20"},
    {"emsp", "\x20"},
    {"thinsp", "\x20"},
    {"shy", ""},
    {"zwj", "\xe2\x80\x8d"},
    {"zwnj", "\xe2\x80\x8c"},
};

// Names are stored without surrounding colons and may hold digits, signs and underscores, as in
// "+1" or "bar_chart". Several names can share one text, such as "thumbsup" and "+1". The table is
// separate from the entities because a name can be in both with a different text, as "star" is.
constexpr NamedText kEmoji[] = {
    {"smile", "\xf0\x9f\x98\x84"},
    {"grin", "\xf0\x9f\x98\x81"},
    {"joy", "\xf0\x9f\x98\x82"},
    {"wink", "\xf0\x9f\x98\x89"},
    {"thinking", "\xf0\x9f\xa4\x94"},
    {"sunglasses", "\xf0\x9f\x98\x8e"},
    {"cry", "\xf0\x9f\x98\xa2"},
    {"scream", "\xf0\x9f\x98\xb1"},
    {"tada", "\xf0\x9f\x8e\x89"},
    {"rocket", "\xf0\x9f\x9a\x80"},
    {"fire", "\xf0\x9f\x94\xa5"},
    {"sparkles", "\xe2\x9c\xa8"},
    {"star", "\xe2\xad\x90"},
    {"star2", "\xf0\x9f\x8c\x9f"},
    {"zap", "\xe2\x9a\xa1"},
    {"boom", "\xf0\x9f\x92\xa5"},
    {"bulb", "\xf0\x9f\x92\xa1"},
    {"wrench", "\xf0\x9f\x94\xa7"},
    {"hammer", "\xf0\x9f\x94\xa8"},
    {"gear", "\xe2\x9a\x99\xef\xb8\x8f"},
    {"package", "\xf0\x9f\x93\xa6"},
    {"books", "\xf0\x9f\x93\x9a"},
    {"book", "\xf0\x9f\x93\x96"},
    {"memo", "\xf0\x9f\x93\x9d"},
    {"pencil", "\xe2\x9c\x8f\xef\xb8\x8f"},
    {"clipboard", "\xf0\x9f\x93\x8b"},
    {"chart", "\xf0\x9f\x93\x8a"},
    {"bar_chart", "\xf0\x9f\x93\x8a"},
    {"calendar", "\xf0\x9f\x93\x85"},
    {"clock", "\xf0\x9f\x95\x90"},
    {"hourglass", "\xe2\x8f\xb3"},
    {"lock", "\xf0\x9f\x94\x92"},
    {"unlock", "\xf0\x9f\x94\x93"},
    {"key", "\xf0\x9f\x94\x91"},
    {"shield", "\xf0\x9f\x9b\xa1\xef\xb8\x8f"},
    {"mag", "\xf0\x9f\x94\x8d"},
    {"bell", "\xf0\x9f\x94\x94"},
    {"mute", "\xf0\x9f\x94\x87"},
    {"computer", "\xf0\x9f\x92\xbb"},
    {"desktop", "\xf0\x9f\x96\xa5\xef\xb8\x8f"},
    {"phone", "\xf0\x9f\x93\xb1"},
    {"camera", "\xf0\x9f\x93\xb7"},
    {"video_camera", "\xf0\x9f\x93\xb9"},
    {"movie_camera", "\xf0\x9f\x8e\xac"},
    {"art", "\xf0\x9f\x8e\xa8"},
    {"paintbrush", "\xf0\x9f\x96\x8c\xef\xb8\x8f"},
    {"mag_right", "\xf0\x9f\x94\x8e"},
    {"link", "\xf0\x9f\x94\x97"},
    {"paperclip", "\xf0\x9f\x93\x8e"},
    {"pushpin", "\xf0\x9f\x93\x8c"},
    {"round_pushpin", "\xf0\x9f\x93\x8d"},
    {"triangular_flag_on_post", "\xf0\x9f\x9a\xa9"},
    {"checkered_flag", "\xf0\x9f\x8f\x81"},
    {"white_check_mark", "\xe2\x9c\x85"},
    {"heavy_check_mark", "\xe2\x9c\x94\xef\xb8\x8f"},
    {"x", "\xe2\x9d\x8c"},
    {"negative_squared_cross_mark", "\xe2\x9d\x8e"},
    {"warning", "\xe2\x9a\xa0\xef\xb8\x8f"},
    {"no_entry", "\xe2\x9b\x94"},
    {"stop_sign", "\xf0\x9f\x9b\x91"},
    {"question", "\xe2\x9d\x93"},
    {"exclamation", "\xe2\x9d\x97"},
    {"bangbang", "\xe2\x80\xbc\xef\xb8\x8f"},
    {"information_source", "\xe2\x84\xb9\xef\xb8\x8f"},
    {"recycle", "\xe2\x99\xbb\xef\xb8\x8f"},
    {"repeat", "\xf0\x9f\x94\x81"},
    {"arrows_counterclockwise", "\xf0\x9f\x94\x84"},
    {"arrow_right", "\xe2\x9e\xa1\xef\xb8\x8f"},
    {"arrow_left", "\xe2\xac\x85\xef\xb8\x8f"},
    {"arrow_up", "\xe2\xac\x86\xef\xb8\x8f"},
    {"arrow_down", "\xe2\xac\x87\xef\xb8\x8f"},
    {"point_right", "\xf0\x9f\x91\x89"},
    {"point_left", "\xf0\x9f\x91\x88"},
    {"point_up", "\xf0\x9f\x91\x86"},
    {"point_down", "\xf0\x9f\x91\x87"},
    {"thumbsup", "\xf0\x9f\x91\x8d"},
    {"+1", "\xf0\x9f\x91\x8d"},
    {"thumbsdown", "\xf0\x9f\x91\x8e"},
    {"-1", "\xf0\x9f\x91\x8e"},
    {"clap", "\xf0\x9f\x91\x8f"},
    {"wave", "\xf0\x9f\x91\x8b"},
    {"pray", "\xf0\x9f\x99\x8f"},
    {"muscle", "\xf0\x9f\x92\xaa"},
    {"eyes", "\xf0\x9f\x91\x80"},
    {"brain", "\xf0\x9f\xa7\xa0"},
    {"heart", "\xe2\x9d\xa4\xef\xb8\x8f"},
    {"broken_heart", "\xf0\x9f\x92\x94"},
    {"sparkling_heart", "\xf0\x9f\x92\x96"},
    {"100", "\xf0\x9f\x92\xaf"},
    {"bug", "\xf0\x9f\x90\x9b"},
    {"beetle", "\xf0\x9f\xaa\xb2"},
    {"ant", "\xf0\x9f\x90\x9c"},
    {"snake", "\xf0\x9f\x90\x8d"},
    {"whale", "\xf0\x9f\x90\xb3"},
    {"dolphin", "\xf0\x9f\x90\xac"},
    {"penguin", "\xf0\x9f\x90\xa7"},
    {"cat", "\xf0\x9f\x90\xb1"},
    {"dog", "\xf0\x9f\x90\xb6"},
    {"crab", "\xf0\x9f\xa6\x80"},
    {"coffee", "\xe2\x98\x95"},
    {"beer", "\xf0\x9f\x8d\xba"},
    {"pizza", "\xf0\x9f\x8d\x95"},
    {"cake", "\xf0\x9f\x8d\xb0"},
    {"apple", "\xf0\x9f\x8d\x8e"},
    {"seedling", "\xf0\x9f\x8c\xb1"},
    {"evergreen_tree", "\xf0\x9f\x8c\xb2"},
    {"earth_africa", "\xf0\x9f\x8c\x8d"},
    {"sun", "\xe2\x98\x80\xef\xb8\x8f"},
    {"cloud", "\xe2\x98\x81\xef\xb8\x8f"},
    {"snowflake", "\xe2\x9d\x84\xef\xb8\x8f"},
    {"umbrella", "\xe2\x98\x94"},
    {"rainbow", "\xf0\x9f\x8c\x88"},
    {"moon", "\xf0\x9f\x8c\x99"},
    {"comet", "\xe2\x98\x84\xef\xb8\x8f"},
    {"construction", "\xf0\x9f\x9a\xa7"},
    {"truck", "\xf0\x9f\x9a\x9a"},
    {"airplane", "\xe2\x9c\x88\xef\xb8\x8f"},
    {"ship", "\xf0\x9f\x9a\xa2"},
    {"car", "\xf0\x9f\x9a\x97"},
    {"house", "\xf0\x9f\x8f\xa0"},
    {"office", "\xf0\x9f\x8f\xa2"},
    {"factory", "\xf0\x9f\x8f\xad"},
    {"hospital", "\xf0\x9f\x8f\xa5"},
    {"bank", "\xf0\x9f\x8f\xa6"},
    {"trophy", "\xf0\x9f\x8f\x86"},
    {"medal", "\xf0\x9f\x8f\x85"},
    {"dart", "\xf0\x9f\x8e\xaf"},
    {"game_die", "\xf0\x9f\x8e\xb2"},
    {"crystal_ball", "\xf0\x9f\x94\xae"},
    {"telescope", "\xf0\x9f\x94\xad"},
    {"microscope", "\xf0\x9f\x94\xac"},
    {"satellite", "\xf0\x9f\x9b\xb0\xef\xb8\x8f"},
    {"battery", "\xf0\x9f\x94\x8b"},
    {"electric_plug", "\xf0\x9f\x94\x8c"},
    {"floppy_disk", "\xf0\x9f\x92\xbe"},
    {"cd", "\xf0\x9f\x92\xbf"},
    {"file_folder", "\xf0\x9f\x93\x81"},
    {"open_file_folder", "\xf0\x9f\x93\x82"},
    {"card_index", "\xf0\x9f\x93\x87"},
    {"inbox_tray", "\xf0\x9f\x93\xa5"},
    {"outbox_tray", "\xf0\x9f\x93\xa4"},
    {"envelope", "\xe2\x9c\x89\xef\xb8\x8f"},
    {"email", "\xf0\x9f\x93\xa7"},
    {"newspaper", "\xf0\x9f\x93\xb0"},
    {"scroll", "\xf0\x9f\x93\x9c"},
    {"label", "\xf0\x9f\x8f\xb7\xef\xb8\x8f"},
    {"bookmark", "\xf0\x9f\x94\x96"},
    {"ledger", "\xf0\x9f\x93\x92"},
    {"notebook", "\xf0\x9f\x93\x93"},
    {"robot", "\xf0\x9f\xa4\x96"},
    {"alien", "\xf0\x9f\x91\xbd"},
    {"ghost", "\xf0\x9f\x91\xbb"},
    {"skull", "\xf0\x9f\x92\x80"},
    {"wave_hand", "\xf0\x9f\x96\x90\xef\xb8\x8f"},
    {"sos", "\xf0\x9f\x86\x98"},
    {"new", "\xf0\x9f\x86\x95"},
    {"free", "\xf0\x9f\x86\x93"},
    {"ok", "\xf0\x9f\x86\x97"},
    {"up", "\xf0\x9f\x86\x99"},
    {"heavy_plus_sign", "\xe2\x9e\x95"},
    {"heavy_minus_sign", "\xe2\x9e\x96"},
    {"heavy_multiplication_x", "\xe2\x9c\x96\xef\xb8\x8f"},
    {"hourglass_flowing_sand", "\xe2\x8f\xb3"},
    {"zzz", "\xf0\x9f\x92\xa4"},
    {"dizzy", "\xf0\x9f\x92\xab"},
    {"speech_balloon", "\xf0\x9f\x92\xac"},
    {"thought_balloon", "\xf0\x9f\x92\xad"},
    {"loudspeaker", "\xf0\x9f\x93\xa2"},
    {"mega", "\xf0\x9f\x93\xa3"},
    {"musical_note", "\xf0\x9f\x8e\xb5"},
};

// The array is taken by reference so that its length N is deduced, which lets one function serve
// both tables. It searches from the front and compares exactly, so "delta" and "Delta" are
// different entries, and the first of two equal names would win. An unknown name gives nullopt.
template <size_t N>
std::optional<std::string_view> find_in(const NamedText (&table)[N], std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.text;
  return std::nullopt;
}

// Writes v only when c is a hex digit, in either case: 'c' gives 'c' - 'a' + 10 = 12. On false v
// keeps its old value.
bool hex_digit(char c, uint32_t& v) {
  if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0');
  else if (c >= 'a' && c <= 'f') v = static_cast<uint32_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') v = static_cast<uint32_t>(c - 'A' + 10);
  else return false;
  return true;
}

// "#x1F600", "#128512", "#+65": the code point, when it is a Unicode scalar value.
std::optional<char32_t> numeric(std::string_view name) {
  // Index 0 holds the "#", which the caller has already checked. For "#x41" the base becomes 16
  // and v goes from 4 to 4 * 16 + 1 = 65, the letter A.
  size_t i = 1;
  unsigned base = 10;
  if (i < name.size() && (name[i] == 'x' || name[i] == 'X')) {
    base = 16;
    ++i;
  }
  // One plus sign is accepted, also after the "x"; a second one fails as a digit below.
  if (i < name.size() && name[i] == '+') ++i;
  // Refuses "#", "#x" and "#+", which have no digits and would otherwise come out as code point 0.
  if (i >= name.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < name.size(); ++i) {
    uint32_t d = 0;
    if (base == 16) {
      // A single wrong character rejects the whole reference; the digits before it are not used on
      // their own.
      if (!hex_digit(name[i], d)) return std::nullopt;
    } else {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      d = static_cast<uint32_t>(name[i] - '0');
    }
    v = v * base + d;
    // Checked after each digit, so v is below 2^32 before every step and v * 16 + 15 cannot
    // overflow 64 bits. Leading zeros do no harm, as the limit is on the value and not on the
    // number of digits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  // Values above 0x10FFFF and the surrogates 0xD800 to 0xDFFF are not characters. "#1114111" is
  // the last one accepted, while "#55296", which is 0xD800, is refused. Zero passes and is left to
  // the caller.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

}  // namespace

// Expects the bare name, without "&" and ";".
std::optional<std::string_view> named(std::string_view name) { return find_in(kEntities, name); }

// Expects the bare short name; colons around it would prevent a match.
std::optional<std::string_view> emoji(std::string_view name) { return find_in(kEmoji, name); }

// Works in one pass and never reads its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string decode(std::string_view s) {
  // Text without an ampersand cannot change and is copied at once.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  // One reservation is enough, because no reference is shorter than its replacement: "&ne;" takes
  // 4 bytes and yields 3.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    // No further ampersand, so the rest is plain text and ends the work.
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    // The search starts behind the ampersand, so semi is at least amp + 1 and the length computed
    // below cannot go under zero.
    size_t semi = s.find(';', amp + 1);
    // At most 10 bytes may lie between "&" and ";", so an ampersand in prose is not paired with a
    // semicolon far away. A longer reference stays as it is, even a numeric one padded with zeros.
    if (semi != std::string_view::npos && semi - amp - 1 <= 10) {
      std::string_view name = s.substr(amp + 1, semi - amp - 1);
      // A name with "#" goes to numeric alone; if that fails, the named table is not tried. An
      // empty name, from "&;", is looked up there and finds nothing.
      if (!name.empty() && name[0] == '#') {
        if (auto cp = numeric(name)) {
          // Code point 0 is written directly as one zero byte. The result can therefore contain
          // zero bytes, and its length must be taken from the string and not from a terminator.
          if (*cp == 0) out.push_back('\0');
          else core::text::append_utf8(out, *cp);
          // Goes on behind the semicolon. For "&#65;" at the start of the text, amp is 0, semi is
          // 4 and the scan resumes at 5.
          i = semi + 1;
          continue;
        }
      } else if (auto t = named(name)) {
        out.append(*t);
        i = semi + 1;
        continue;
      }
    }
    // Nothing matched, so only the ampersand is consumed and the text after it is scanned again.
    // In "&&amp;" the first try sees the name "&amp" and fails; the second starts at index 1 and
    // succeeds, giving "&&". An unknown "&foo;" comes out unchanged.
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

}  // namespace md::entity
