// Locating ffmpeg and ffprobe, the probe, the encoder table and parent folders.
#include "media/media.hpp"

#include <cstdlib>
#include <string_view>

#include "core/process.hpp"
#include "core/unicode.hpp"

namespace media {

namespace fs = std::filesystem;

namespace {

// The overload with an error code does not throw on file system errors: a missing or unreachable
// path is simply not a file. Symbolic links are followed.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> home_dir() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, since it would turn the paths built on it
    // into relative ones.
    if (v && *v) return fs::path(v);
  }
  return std::nullopt;
}

// A setting that names no regular file is not an error: the search goes on with the installed
// copies and then PATH, so a stale variable does not hide a working program.
std::optional<fs::path> find_program(const std::string& name, const char* env) {
  if (const char* v = std::getenv(env); v && core::text::is_valid_utf8(v)) {
    std::string p(core::text::trim(v));
    if (!p.empty() && is_file(p)) return fs::path(p);
  }
  for (const auto& c : bundled_candidates(name))
    if (is_file(c)) return c;
  if (auto p = which(name)) return p;
  return which(name + ".exe");
}

}  // namespace

// Lists places without looking at the disk. The order is the ranking, because find_program() takes
// the first one that is a file: the home folder wins over the executable's folder, and that over
// the system folders.
std::vector<fs::path> bundled_candidates(const std::string& name) {
  std::vector<fs::path> out;
  if (auto home = home_dir()) {
    out.push_back(*home / ".tolvane" / "bin" / name);
    out.push_back(*home / ".tolvane" / "bin" / (name + ".exe"));
  }
  std::error_code ec;
  // The link gives the executable's real location, independent of the current folder and of how
  // the program was started. If it cannot be read, the list ends with the home entries, as the
  // system folders are added inside this branch too.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path d = exe.parent_path();
    static constexpr std::string_view kTriples[] = {"x86_64-unknown-linux-gnu", "x86_64-pc-windows-gnu",
                                                     "x86_64-pc-windows-msvc", "aarch64-unknown-linux-gnu"};
    // For "ffmpeg" this yields names such as ffmpeg-x86_64-pc-windows-msvc.exe. In the first round
    // the suffix is empty, so the triple names appear twice in the list; a repeat costs one more
    // look and does not change which file is found.
    for (const char* suffix : {"", ".exe"}) {
      out.push_back(d / (name + suffix));
      out.push_back(d / "binaries" / (name + suffix));
      for (std::string_view t : kTriples) {
        const std::string n = name + "-" + std::string(t);
        out.push_back(d / n);
        out.push_back(d / (n + suffix));
        out.push_back(d / "binaries" / n);
        out.push_back(d / "binaries" / (n + suffix));
      }
    }
    for (const char* base : {"/usr/lib/tolvane", "/usr/lib/TolVane", "/usr/share/tolvane"}) {
      out.push_back(fs::path(base) / "binaries" / name);
      out.push_back(fs::path(base) / "binaries" / (name + ".exe"));
    }
  }
  return out;
}

std::optional<fs::path> which(const std::string& name) {
  const char* raw = std::getenv("PATH");
  if (!raw) return std::nullopt;
  const std::string path = core::text::repair_utf8(raw);
  size_t start = 0;
  // With <=, a PATH that ends in a colon makes one more round with an empty entry, which the next
  // test skips; start then passes the size and the loop ends.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    // An empty entry, which a shell reads as the current folder, is left out: "/a::/b" tries /a
    // and /b.
    if (colon > start) {
      fs::path candidate = fs::path(path.substr(start, colon - start)) / name;
      if (is_file(candidate)) return candidate;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg() { return find_program("ffmpeg", "TOLVANE_FFMPEG_PATH"); }
std::optional<fs::path> find_ffprobe() { return find_program("ffprobe", "TOLVANE_FFPROBE_PATH"); }

// Runs both searches afresh, so the answer is the state of the disk at this moment. Paths are
// repaired to valid UTF-8 for display and should not be used to open the files.
std::string availability() {
  auto shown = [](const std::optional<fs::path>& p) {
    return p ? core::text::repair_utf8(p->string()) : std::string("not found");
  };
  return "ffmpeg: " + shown(find_ffmpeg()) + " | ffprobe: " + shown(find_ffprobe());
}

core::Result<void> ensure_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name such as "out.mp3" has no parent, and creating an empty path would be reported
  // as an error.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  // Folders that already exist set no error, so repeated calls succeed.
  if (ec) return core::fail("mkdir " + core::text::repair_utf8(parent.string()) + ": " + ec.message());
  return {};
}

std::pair<const char*, const char*> audio_codec_for_format(const std::string& format) {
  const std::string f = core::text::ascii_lower(format);
  if (f == "mp3") return {"libmp3lame", "mp3"};
  if (f == "aac" || f == "m4a") return {"aac", "m4a"};
  if (f == "ogg" || f == "vorbis") return {"libvorbis", "ogg"};
  if (f == "opus") return {"libopus", "opus"};
  if (f == "flac") return {"flac", "flac"};
  if (f == "wav") return {"pcm_s16le", "wav"};
  if (f == "wma") return {"wmav2", "wma"};
  // An unknown or empty name is not refused: it gets the same pair as "aac", so the caller must
  // take the extension from the result and not from the name it asked for.
  return {"aac", "m4a"};
}

bool names_protocol(std::string_view text) {
  // ffmpeg's own reading: a run of scheme characters ended by ":", or the "subfile," form.
  if (text.starts_with("subfile,")) return true;
  size_t n = 0;
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  while (n < text.size() && scheme_char(text[n])) ++n;
  // The colon must directly follow at least one scheme character. "a:b.mp4" is a protocol to
  // ffmpeg; ":x" is not, and neither is "dir/a:b", where the slash ends the run first.
  return n > 0 && n < text.size() && text[n] == ':';
}

// "a:b.mp4" becomes "./a:b.mp4", whose slash stops the scheme reading while the path still names
// the same file.
std::string file_arg(const fs::path& path) {
  std::string text = path.string();
  if (path.is_relative() && names_protocol(text)) return "./" + text;
  return text;
}

namespace {

using core::json::Json;

// ffprobe writes duration, size and bit_rate as JSON strings, so a string test is enough; a
// missing key or another type shows as "?".
std::string str_or_q(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

// The sign is tested before summarise() reads the value as unsigned, so a negative size is left
// out instead of wrapping to a huge number.
bool non_negative_int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0));
}

// One line for the container and one per stream, in the report's order. Odd shapes are tolerated
// instead of failing the probe, because the full JSON goes to the caller alongside.
std::string summarise(const Json& report) {
  std::vector<std::string> lines;
  if (report.is_object()) {
    if (auto f = report.find("format"); f != report.end()) {
      const Json& fmt = *f;
      // Stands in when "format" is not an object, which makes all four values "?". It is declared
      // before the reference o, which may be bound to it.
      const Json empty = Json::object();
      const Json& o = fmt.is_object() ? fmt : empty;
      lines.push_back("format: " + str_or_q(o, "format_name") + " | duration: " + str_or_q(o, "duration") +
                      "s | size: " + str_or_q(o, "size") + " bytes | bitrate: " + str_or_q(o, "bit_rate"));
    }
    if (auto s = report.find("streams"); s != report.end() && s->is_array()) {
      size_t i = 0;
      for (const Json& st : *s) {
        const Json empty = Json::object();
        const Json& o = st.is_object() ? st : empty;
        std::string dims;
        if (non_negative_int(o, "width") && non_negative_int(o, "height"))
          dims = " " + std::to_string(o["width"].get<uint64_t>()) + "x" + std::to_string(o["height"].get<uint64_t>());
        std::string lang;
        if (auto t = o.find("tags"); t != o.end() && t->is_object())
          if (auto l = t->find("language"); l != t->end() && l->is_string()) lang = " lang=" + l->get<std::string>();
        // Gives, for example, "stream #0: video / h264 1920x1080 lang=eng". The counter is the
        // position in the array, so an entry that is no object still takes a number.
        lines.push_back("stream #" + std::to_string(i++) + ": " + str_or_q(o, "codec_type") + " / " +
                        str_or_q(o, "codec_name") + dims + lang);
      }
    }
  }
  // Neither section was usable, so the report itself serves as the summary and the caller never
  // gets an empty one.
  if (lines.empty()) return core::json::dump_compact(report);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// A result here says that the program ran, not that it succeeded; the exit status is left to the
// caller.
core::Result<core::process::Output> run_to_end(const fs::path& program, std::vector<std::string> args) {
  core::process::Options o;
  o.argv.push_back(program.string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return core::process::run(o);
}

}  // namespace

// ffprobe is tried first, and a failed start, a bad exit status or unreadable JSON all lead
// quietly to the ffmpeg reading below. Callers can tell the two by the JSON, which carries
// "probe_source" in the second case.
core::Result<ProbeInfo> probe(const fs::path& path) {
  const std::string shown = core::text::repair_utf8(path.string());
  if (auto ffprobe = find_ffprobe()) {
    auto ran = run_to_end(*ffprobe, {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                                     "-show_chapters", file_arg(path)});
    if (ran && ran->status.success()) {
      // Braced initialisers are evaluated from left to right, so the summary is made before the
      // report is moved away. Swapping the fields of ProbeInfo would break this.
      if (auto report = core::json::parse(ran->out)) return ProbeInfo{summarise(*report), std::move(*report)};
    }
  }
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg)
    return core::fail("No ffmpeg/ffprobe found to probe " + shown +
                      ". Install ffmpeg or set TOLVANE_FFMPEG_PATH. (" + availability() + ")");
  // Without an output file ffmpeg prints what it knows about the input and exits with an error, so
  // the exit status is deliberately not checked. The description goes to stderr, hence both
  // streams are joined.
  auto ran = run_to_end(*ffmpeg, {"-i", file_arg(path)});
  if (!ran) return core::fail("ffmpeg probe failed: " + ran.error().message);
  const std::string raw = core::text::repair_utf8(ran->out) + core::text::repair_utf8(ran->err);
  std::error_code ec;
  // Checked after the run and before its log is used, so a missing file gets this plain message
  // instead of a summary made of ffmpeg's complaint.
  if (!fs::exists(path, ec)) return core::fail("File not found: " + shown);
  Json json = Json::object();
  json["probe_source"] = "ffmpeg -i";
  json["path"] = shown;
  json["raw"] = raw;
  std::string summary = "file: " + shown + "\n";
  size_t start = 0;
  // Looks at the first 60 lines at most, which bounds the work on a long log; the complete text
  // stays in "raw".
  for (int n = 0; n < 60 && start < raw.size(); ++n) {
    size_t nl = raw.find('\n', start);
    std::string_view line(raw.data() + start, (nl == std::string::npos ? raw.size() : nl) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("Duration:") != line.npos || line.find("Stream #") != line.npos || line.find("Input #") != line.npos)
      summary += std::string(core::text::trim(line)) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string_view trimmed = core::text::trim(summary);
  // A single line means that just the "file:" line is there and nothing matched, so the start of
  // the log, up to 1000 characters, is shown instead.
  if (trimmed.find('\n') == std::string_view::npos) summary += std::string(core::text::take_chars(raw, 1000));
  summary = std::string(core::text::trim_end(summary));
  return ProbeInfo{std::move(summary), std::move(json)};
}

}  // namespace media
