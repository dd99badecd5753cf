// The media tool: probe, extract_audio, thumbnail, extract_frames, resize, transcode and clip,
// each over ffmpeg through the shared runner, each answering one text for the model.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "media/media.hpp"
#include "tools/media_guard.hpp"
#include "tools/time_codec.hpp"
#include "tools/tools.hpp"
#include "core/base64.hpp"

namespace tools {

namespace fs = std::filesystem;

namespace media {

// Lengths are counted in characters, not bytes, so a cut never splits a multi-byte character. The
// start of the log is kept: one of 2500 characters yields its first 2000 plus "… (2500 chars
// total, truncated)".
std::string truncate_log(const std::string& log) {
  const size_t n = core::text::char_count(log);
  if (n <= 2000) return log;
  return std::string(core::text::take_chars(log, 2000)) + "… (" + std::to_string(n) + " chars total, truncated)";
}

// Loads the whole file into memory and queues it as a base64 data URL. The result is the size of
// the raw file, not of the longer base64 text; none means the file could not be opened or read,
// and then nothing was queued.
std::optional<uint64_t> try_push_image(const Tools& tools, const fs::path& image, const std::string& label) {
  std::ifstream in(image, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string bytes = ss.str();
  std::string ext = image.extension().string();
  // substr(1) drops the leading dot and would throw on an empty string, hence the check.
  if (!ext.empty()) ext = core::text::ascii_lower(ext.substr(1));
  const char* type = ext == "webp" ? "image/webp" : ext == "png" ? "image/png" : "image/jpeg";
  Tools queue = tools;  // copies share the run's pending images
  queue.push_pending_image(label, std::string("data:") + type + ";base64," + core::base64_encode(bytes));
  return bytes.size();
}

// Wraps try_push_image for callers that want a sentence for their answer. None lets them leave the
// note out instead of failing the operation.
std::optional<std::string> push_image_if_exists(const Tools& tools, const fs::path& image, const std::string& label) {
  auto size = try_push_image(tools, image, label);
  if (!size) return std::nullopt;
  return "Image attached for vision: " + core::text::repair_utf8(image.string()) + " (" + std::to_string(*size) +
         " bytes)";
}

}  // namespace media

namespace {

constexpr const char* kAborted = "Error: run aborted — the user stopped the session.";

// An absent value and one of white space alone count the same, so a caller may dereference the
// optional once this has returned false.
bool blank(const std::optional<std::string>& s) { return !s || core::text::is_blank(*s); }
std::string trimmed(const std::string& s) { return std::string(core::text::trim(s)); }
std::string shown(const fs::path& p) { return core::text::repair_utf8(p.string()); }
// A path as ffmpeg's argument: its displayed form, never read as a protocol address.
std::string arg(const fs::path& p) { return ::media::file_arg(shown(p)); }

// The white-space-separated pieces of a text (Unicode white space).
std::vector<std::string> tokens(const std::string& s) {
  // Quotes and backslashes have no special meaning here, so -vf "a b" gives three tokens: -vf, "a
  // and b". A single argument therefore cannot contain white space.
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    // next_code_point moves i past the character, so its start is kept to copy the original bytes
    // below.
    size_t at = i;
    char32_t cp = core::text::next_code_point(s, i);
    if (core::text::is_white_space(cp)) {
      // Pushing only a non-empty piece makes a run of spaces act as one separator. The clear gives
      // the moved-from string a known state before it is filled again.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s, at, i - at);
    }
  }
  // A text that does not end in white space still has its last piece pending.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The input's stem and extension for default names, each only when present and valid text.
std::string stem_or(const fs::path& p, const char* fallback) {
  // Only the last extension is removed: "talk.part1.mp4" gives "talk.part1".
  std::string s = p.stem().string();
  return !s.empty() && core::text::is_valid_utf8(s) ? s : fallback;
}
std::string extension_or(const fs::path& p, const char* fallback) {
  std::string e = p.extension().string();
  // The extension comes with its dot, which the callers add themselves. A name ending in a bare
  // dot is left empty here and so takes the fallback.
  if (!e.empty()) e.erase(0, 1);
  return !e.empty() && core::text::is_valid_utf8(e) ? e : fallback;
}

// What a file is at one moment: absent (size 0), or its size, change time and identity.
struct FileMark {
  uintmax_t size = 0;
  fs::file_time_type written{};
  // Tells a replaced file from the old one even when size and time happen to agree.
  uint64_t inode = 0;
  bool operator==(const FileMark&) const = default;
};

// A failed stat and anything that is not a regular file both give the default mark, so a caller
// needs just size == 0 to cover absent, empty and unsuitable files.
FileMark mark(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::error_code ec;
  return {static_cast<uintmax_t>(st.st_size), fs::last_write_time(p, ec), static_cast<uint64_t>(st.st_ino)};
}

// The last non-empty line of a log ("" for none).
std::string last_line(const std::string& log) {
  // Trimming first matters: a log ending in line breaks would otherwise give an empty last line.
  std::string_view t = core::text::trim(log);
  size_t nl = t.find_last_of('\n');
  return std::string(core::text::trim(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

// The length of a media file in seconds as the probe reports it; none when unknown.
std::optional<double> video_seconds(const fs::path& input) {
  // Tries two sources in turn: the "duration" string under "format", then the text under "raw". A
  // value that is missing, unreadable or not above zero falls through to the next source and
  // finally to none.
  auto info = ::media::probe(input);
  if (!info) return std::nullopt;
  const core::json::Json& j = info->json;
  double v = 0;
  if (auto f = j.find("format"); f != j.end() && f->is_object()) {
    if (auto d = f->find("duration"); d != f->end() && d->is_string()) {
      const std::string& text = d->get_ref<const std::string&>();
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars also accepts "inf" and "nan" as numbers. The comparison with zero rejects nan
      // and isfinite rejects infinity, so the caller can divide by the result.
      if (r.ec == std::errc() && v > 0 && std::isfinite(v)) return v;
    }
  }
  // Without ffprobe: "Duration: 10:00:00.04" in ffmpeg's own reading.
  if (auto raw = j.find("raw"); raw != j.end() && raw->is_string()) {
    const std::string& text = raw->get_ref<const std::string&>();
    size_t at = text.find("Duration: ");
    int h = 0, m = 0;
    double sec = 0;
    // The offset 10 is the length of "Duration: ". All three fields must be read, so "Duration:
    // N/A" counts as unknown.
    if (at != std::string::npos && std::sscanf(text.c_str() + at + 10, "%d:%d:%lf", &h, &m, &sec) == 3) {
      // For example, 01:02:03.50 becomes 3600 + 120 + 3.5 = 3723.5 seconds.
      v = h * 3600.0 + m * 60.0 + sec;
      if (v > 0) return v;
    }
  }
  return std::nullopt;
}

// Gives the fewest digits that read back as the same double, with a dot whatever the locale, as a
// filter argument needs. to_chars writes no terminating zero, so the string is built from the end
// pointer.
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// Rounds for the reader's eye: 0.5 with three decimals is "0.500". Filters use shortest() instead,
// since rounding would distort a very low rate.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// An operation under way: the checks every operation starts with, then those of writing.
struct Job {
  // Both members are references, so a Job must not outlive the call it serves. The order is
  // open(), then output_or() or another choice of output, then prepare(), then run(): open() fills
  // `input`, which the default output names are built from.
  const Tools& t;
  const MediaArgs& a;
  fs::path input;

  // Path present, resolved, readable by the guard and existing; else the answer.
  std::optional<std::string> open(const char* op) {
    if (blank(a.path)) return std::string("media ") + op + ": `path` is required";
    input = t.resolve_path(*a.path);
    // The guard is asked before the disk, so a refused path gets the refusal whether or not the
    // file exists.
    if (auto refused = t.guard_gate(guard::Act::read(shown(input)))) return refused;
    std::error_code ec;
    if (!fs::exists(input, ec)) return "File not found: " + *a.path;
    // A playlist or list input makes ffmpeg open its entries as well.
    return media::judge_input(t, input);
  }

  fs::path folder() const {
    // A bare file name has an empty parent path; the dot stands for the current folder so that the
    // result is never empty.
    fs::path p = input.parent_path();
    return p.empty() ? fs::path(".") : p;
  }

  fs::path output_or(const std::string& default_name) const {
    // An output that was given is resolved like any other path, while a default name lands beside
    // the input.
    if (!blank(a.output)) return t.resolve_path(*a.output);
    return folder() / default_name;
  }

  // The write guard, the extra inputs, the stop flag and the output's folder; else the answer.
  std::optional<std::string> prepare(const fs::path& output, const std::vector<std::string>& extra = {}) {
    // The refusals and the stop flag come before the output's folder is dealt with, so an
    // operation turned down here leaves no new folder behind.
    if (auto refused = t.guard_gate(guard::Act::write(shown(output)))) return refused;
    // Every file the extra arguments name (inputs, further outputs, files of options and
    // filters) is judged the same way before ffmpeg starts.
    if (auto refused = media::judge_extra_args(t, extra)) return refused;
    // The flag is optional: a null pointer means there is nothing to check.
    if (t.interrupt && t.interrupt->load()) return std::string(kAborted);
    if (auto made = ::media::ensure_parent(output); !made) return "Error: " + made.error().message;
    return std::nullopt;
  }

  // ffmpeg works in the run's folder, so a relative name in the extra arguments is the
  // file the guard judged.
  core::Result<std::string> run(std::vector<std::string> args, int seconds) const {
    return ::media::run_ffmpeg(args, std::chrono::seconds(seconds), t.interrupt, t.ctx.workdir.value_or(fs::path()));
  }
};

}  // namespace

// Names are matched exactly, case included, and some operations answer to several. Every outcome,
// failures too, comes back as plain text rather than as an exception or error code.
std::string Tools::media(const std::string& operation, const MediaArgs& args) const {
  const std::string& o = operation;
  if (o == "probe") return media_probe(args);
  if (o == "extract_audio") return media_extract_audio(args);
  if (o == "thumbnail") return media_thumbnail(args);
  if (o == "extract_frames" || o == "frames" || o == "screenshots") return media_extract_frames(args);
  if (o == "resize") return media_resize(args);
  if (o == "transcode" || o == "convert" || o == "change_format") return media_transcode(args);
  if (o == "clip" || o == "trim" || o == "cut") return media_clip(args);
  return "Unknown media operation " + core::text::debug_quoted(o) +
         ". Use probe | extract_audio | thumbnail | extract_frames | resize | transcode | clip";
}

std::string Tools::media_probe(const MediaArgs& a) const {
  Job j{*this, a, {}};
  if (auto answer = j.open("probe")) return *answer;
  // The result is shared between this call and the task, so its storage lives as long as either
  // holds it. It starts out as a failure, which makes reading it well defined even if the task
  // never stored anything.
  auto info = std::make_shared<core::Result<::media::ProbeInfo>>(core::fail("no probe"));
  // The input path is copied into the task, so the task holds no reference to the local Job. The
  // returned string carries nothing; the real result goes through `info`.
  auto task = core::blocking::run([info, input = j.input] {
    *info = ::media::probe(input);
    return std::string();
  });
  std::string failure;
  // Two failures are kept apart: the task itself not completing, and the probe completing with an
  // error. *info may be read for its value only after both are ruled out.
  if (!task) failure = "probe task failed: " + task.error().message;
  else if (!*info) failure = info->error().message;
  if (!failure.empty()) return "probe error: " + failure + " (" + ::media::availability() + ")";
  std::string pretty;
  // If the JSON cannot be written as text, the summary is still returned, with nothing under the
  // JSON heading.
  try {
    pretty = core::json::dump_pretty((*info)->json);
  } catch (...) {
  }
  std::string out = (*info)->summary + "\n\nJSON:\n" + pretty;
  if (out.size() > 8000) out = std::string(core::text::take_chars(out, 8000)) + "\n… (truncated)";
  return out;
}

std::string Tools::media_extract_audio(const MediaArgs& a) const {
  Job j{*this, a, {}};
  if (auto answer = j.open("extract_audio")) return *answer;
  // Lower-casing makes "MP3" and "mp3" choose the same codec; without a format, mp3 is used.
  const std::string format = core::text::ascii_lower(trimmed(a.format.value_or("mp3")));
  auto [encoder, ext] = ::media::audio_codec_for_format(format);
  const fs::path output = j.output_or(stem_or(j.input, "audio") + "." + ext);
  if (auto answer = j.prepare(output)) return *answer;
  // -y overwrites an existing output instead of asking, and -vn leaves out the video stream.
  std::vector<std::string> args = {"-y", "-i", arg(j.input), "-vn", "-c:a", encoder};
  // The quality scale of -q:a depends on the encoder, so the value is given for LAME alone.
  if (std::string_view(encoder) == "libmp3lame") args.insert(args.end(), {"-q:a", "2"});
  args.push_back(arg(output));
  auto ran = j.run(args, 300);
  if (!ran) return "extract_audio error: " + ran.error().message;
  return "Audio extracted: " + *a.path + " -> " + shown(output) + " (codec " + encoder + ", format " + ext + ")\n" +
         media::truncate_log(*ran);
}

std::string Tools::media_thumbnail(const MediaArgs& a) const {
  Job j{*this, a, {}};
  if (auto answer = j.open("thumbnail")) return *answer;
  std::string time = trimmed(a.timestamp.value_or(""));
  if (time.empty()) time = "00:00:01";
  const fs::path output = j.output_or(stem_or(j.input, "thumb") + "-thumb.jpg");
  if (auto answer = j.prepare(output)) return *answer;
  // Must be taken before the run: an earlier thumbnail may already lie at this path, and without
  // the mark it would pass for a new one.
  const FileMark before = mark(output);
  // -ss stands before -i, so ffmpeg seeks in the input rather than decoding everything up to that
  // time.
  auto ran = j.run({"-y", "-ss", time, "-i", arg(j.input), "-vframes", "1", "-qscale:v", "2", arg(output)}, 60);
  if (!ran) return "thumbnail error: " + ran.error().message;
  // ffmpeg ends well when the time lies past the end, but writes no image: only a new,
  // non-empty file is a thumbnail.
  const FileMark after = mark(output);
  // Size 0 covers a missing or empty file; equal marks mean an earlier file was left untouched.
  if (after.size == 0 || after == before)
    return "thumbnail error: no image was written at " + time + " (is the time within the video?): " +
           last_line(*ran);
  std::string out = "Thumbnail saved: " + *a.path + " @ " + time + " -> " + shown(output) + "\n" + media::truncate_log(*ran);
  if (auto note = media::push_image_if_exists(*this, output, "media_thumbnail")) out += "\n" + *note;
  return out;
}

std::string Tools::media_extract_frames(const MediaArgs& a) const {
  Job j{*this, a, {}};
  if (auto answer = j.open("extract_frames")) return *answer;
  // This operation has its own folder handling and does not go through prepare(), so it checks the
  // stop flag and the write guard itself.
  if (interrupt && interrupt->load()) return kAborted;
  // The default is one frame every two seconds. An explicit fps wins over an interval, and an
  // interval of 10 seconds becomes a rate of 0.1. Clamping the interval first also rules out a
  // division by zero.
  double rate = 0.5;
  if (a.fps) rate = std::clamp(*a.fps, 0.05, 30.0);
  else if (a.interval) rate = 1.0 / std::clamp(*a.interval, 0.2, 120.0);
  // A request for 0 frames becomes 1, and one for 100 becomes 60.
  uint32_t cap = std::clamp<uint32_t>(a.max_frames.value_or(20), 1, 60);
  const uint32_t width = a.scale.value_or(0);

  fs::path dir;
  if (!blank(a.output)) {
    const fs::path resolved = resolve_path(*a.output);
    const std::string& w = *a.output;
    // An output that names an image stands for the folder holding it: "shots/a.png" writes into
    // "shots".
    bool names_file = w.size() >= 4 && (w.ends_with(".jpg") || w.ends_with(".png") || w.ends_with(".jpeg"));
    dir = names_file ? (resolved.has_parent_path() ? resolved.parent_path() : resolved) : resolved;
  } else {
    dir = j.folder() / (stem_or(j.input, "frames") + "_frames");
  }
  if (auto refused = guard_gate(guard::Act::write(shown(dir)))) return *refused;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "Failed to create output dir " + shown(dir) + ": " + ec.message();

  // What ffmpeg writes is bounded: the rate is lowered so that the whole video gives at
  // most twice the cap, and the frame count is capped outright for a length that lies.
  const uint32_t most = 2 * cap;
  // An hour at 0.5 frames per second would give 1800 frames; with the default cap of 20 the rate
  // drops to 40 / 3600, about 0.011. When the length is unknown the rate stays, and -frames:v
  // below is the remaining bound.
  if (auto seconds = video_seconds(j.input); seconds && *seconds * rate > most) rate = most / *seconds;
  // The -2 lets ffmpeg derive the height from the aspect ratio and keep it even, which many
  // encoders require.
  const std::string filter =
      width ? "fps=" + shortest(rate) + ",scale=" + std::to_string(width) + ":-2" : "fps=" + shortest(rate);
  // With the cap at most 60, no run writes more than 180 frames. Four padded digits are therefore
  // enough for the sort by name below to be the order in time.
  auto ran = j.run({"-y", "-i", arg(j.input), "-vf", filter, "-frames:v", std::to_string(3 * cap), "-qscale:v", "2",
                    arg(dir / "frame_%04d.jpg")},
                   300);
  if (!ran) return "extract_frames error: " + ran.error().message;

  std::vector<fs::path> frames;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!fs::is_regular_file(it->path(), fe)) continue;
    const std::string name = it->path().filename().string();
    if (!core::text::is_valid_utf8(name) || !name.starts_with("frame_")) continue;
    if (!name.ends_with(".jpg") && !name.ends_with(".png")) continue;
    frames.push_back(it->path());
  }
  if (frames.empty())
    return "No frames extracted (fps=" + shortest(rate) + ", dir=" + shown(dir) + "). ffmpeg log:\n" +
           media::truncate_log(*ran);
  std::sort(frames.begin(), frames.end());

  std::vector<fs::path> picked;
  if (frames.size() > cap) {
    // Spreads the choice over the whole video instead of taking its beginning. With 50 frames and
    // a cap of 20 the step is 2.5, giving indexes 0, 2, 5, 7 and so on up to 47. As i stays below
    // the cap, the index stays below the frame count.
    const double step = static_cast<double>(frames.size()) / static_cast<double>(cap);
    for (uint32_t i = 0; i < cap; ++i) picked.push_back(frames[static_cast<size_t>(std::floor(i * step))]);
  } else {
    picked = frames;
  }

  uint64_t attached = 0, bytes = 0;
  for (const auto& f : picked) {
    // A stop here ends the attaching but not the answer: frames already queued stay queued and are
    // reported.
    if (interrupt && interrupt->load()) break;
    auto size = media::try_push_image(*this, f, "media_extract_frames");
    if (!size) continue;
    ++attached;
    bytes += *size;
    // Tested after adding, so the image that crosses 8 MiB is still attached and the next one is
    // not. The sum counts file bytes, not their base64 form.
    if (bytes > 8u * 1024 * 1024) break;
  }

  std::string list;
  for (size_t i = 0; i < picked.size(); ++i) list += (i ? "\n" : "") + shown(picked[i]);
  const std::string n = std::to_string(attached);
  // The rate shown is the one used, after any lowering. The list names every picked frame, while
  // the attached count can be smaller because of a stop, the size bound or an unreadable file.
  return "Extracted " + std::to_string(picked.size()) + " frames (fps=" + fixed(rate, 3) + ", interval≈" +
         fixed(rate > 0 ? 1.0 / rate : 0.0, 2) + "s, scale=" + (width ? std::to_string(width) : "original") + ") -> " +
         shown(dir) + "\nFiles:\n" + list + "\n" + n + " frame(s) attached as vision images for this turn (" + n +
         " pushed, " + std::to_string(bytes) +
         " bytes). Subsequent LLM turns will see them — use them to describe the video for models without native "
         "video support.\n" +
         media::truncate_log(*ran);
}

std::string Tools::media_resize(const MediaArgs& a) const {
  Job j{*this, a, {}};
  if (auto answer = j.open("resize")) return *answer;
  if (!a.width && !a.height) return "media resize: provide `width` and/or `height`";
  const uint32_t w = a.width.value_or(0), h = a.height.value_or(0);
  // One side may be zero and then means "derive it"; two zeros leave nothing to scale by.
  if (w == 0 && h == 0) return "media resize: width/height must be > 0";
  // A derived side appears as 0 in the name: width 1280 alone turns "movie.mp4" into
  // "movie-1280x0.mp4".
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const fs::path output = j.output_or(stem_or(j.input, "resized") + "-" + size + "." + extension_or(j.input, "mp4"));
  std::string filter = w && h ? "scale=" + std::to_string(w) + ":" + std::to_string(h)
                       : w    ? "scale=" + std::to_string(w) + ":-2"
                              : "scale=-2:" + std::to_string(h);
  if (auto answer = j.prepare(output)) return *answer;
  // The scaled video has to be encoded anew, but the audio is untouched and can be copied without
  // loss.
  auto ran = j.run({"-y", "-i", arg(j.input), "-vf", filter, "-c:a", "copy", arg(output)}, 300);
  if (!ran) return "resize error: " + ran.error().message;
  return "Resized: " + *a.path + " -> " + shown(output) + " (" + size + ")\n" + media::truncate_log(*ran);
}

std::string Tools::media_transcode(const MediaArgs& a) const {
  Job j{*this, a, {}};
  if (auto answer = j.open("transcode")) return *answer;
  // No default name is possible here, since the output's extension is what tells ffmpeg the
  // container to write.
  if (blank(a.output))
    return "media transcode: `output` is required (destination path with desired extension)";
  const fs::path output = resolve_path(*a.output);
  const std::vector<std::string> extra = blank(a.extra_args) ? std::vector<std::string>{} : tokens(*a.extra_args);
  // The guard judges the same token list that is later added to the command, so what was judged is
  // what runs.
  if (auto answer = j.prepare(output, extra)) return *answer;
  std::vector<std::string> args = {"-y", "-i", arg(j.input)};
  if (!blank(a.vcodec)) args.insert(args.end(), {"-c:v", trimmed(*a.vcodec)});
  if (!blank(a.acodec)) args.insert(args.end(), {"-c:a", trimmed(*a.acodec)});
  // ffmpeg applies options to the next file named, so the extra tokens must come after the input
  // and before the output. Coming after the codec options, they can also override them.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(arg(output));
  auto ran = j.run(args, 600);
  if (!ran) return "transcode error: " + ran.error().message;
  return "Transcoded: " + *a.path + " -> " + shown(output) + "\n" + media::truncate_log(*ran);
}

std::string Tools::media_clip(const MediaArgs& a) const {
  Job j{*this, a, {}};
  if (auto answer = j.open("clip")) return *answer;
  const fs::path output = j.output_or(stem_or(j.input, "clip") + "-clip." + extension_or(j.input, "mp4"));
  const std::vector<std::string> extra = blank(a.extra_args) ? std::vector<std::string>{} : tokens(*a.extra_args);
  if (auto answer = j.prepare(output, extra)) return *answer;
  std::vector<std::string> args = {"-y"};
  // Before -i this seeks in the input, so -t below counts from the new start: start 10 with
  // duration 5 keeps seconds 10 to 15.
  if (!blank(a.start)) args.insert(args.end(), {"-ss", trimmed(*a.start)});
  args.insert(args.end(), {"-i", arg(j.input)});
  if (!blank(a.duration)) args.insert(args.end(), {"-t", trimmed(*a.duration)});
  // Looks in the raw text for a codec option such as "-c:v libx264". Finding one drops the default
  // stream copy, which would otherwise apply to the streams the caller did not mention.
  const bool codecs_chosen =
      a.extra_args && (a.extra_args->find("-c:") != std::string::npos || a.extra_args->find("-c ") != std::string::npos);
  if (!codecs_chosen) args.insert(args.end(), {"-c", "copy"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(arg(output));
  auto ran = j.run(args, 300);
  if (!ran) {
    const std::string& e = ran.error().message;
    // Messages that mention copying or timestamps out of order point to the stream copy, so the
    // answer suggests re-encoding; others are passed on as they are.
    if (e.find("copy") != std::string::npos || e.find("Non-monotonous") != std::string::npos)
      return "clip with -c copy failed (try re-encoding): " + e +
             "\nHint: pass extra_args=\"-c:v libx264 -c:a aac\" to re-encode the segment";
    return "clip error: " + e;
  }
  // Start and duration are shown as the caller wrote them, with "0" and "end" standing for absent
  // ones.
  return "Clipped: " + *a.path + " (start=" + a.start.value_or("0") + ", duration=" + a.duration.value_or("end") +
         ") -> " + shown(output) + "\n" + media::truncate_log(*ran);
}

}  // namespace tools
