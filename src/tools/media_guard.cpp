// The guard's view of what ffmpeg opens on its own: playlist and concat-list entries, and
// the files, filters, formats and protocols named in the extra arguments.
#include "tools/media_guard.hpp"

#include <fstream>
#include <string_view>

#include "core/unicode.hpp"
#include "media/media.hpp"
#include "tools/tools.hpp"

namespace tools::media {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return core::text::repair_utf8(p.string()); }

template <size_t N>
bool contains(const std::string_view (&set)[N], std::string_view s) {
  for (auto v : set)
    if (v == s) return true;
  return false;
}

// The refusal the gate gives, for an act it cannot judge by its path alone.
std::string refusal(const guard::Act& act, const std::string& why) {
  return std::string(guard::kRefused) + " " + act.describe() + " — " + why;
}

// Refused under deny, asked under confirm; nothing under allow or without a guard.
std::optional<std::string> refuse_or_ask(const Tools& t, const guard::Act& act, const std::string& why) {
  if (!t.guard || t.policy == guard::Policy::Allow) return std::nullopt;
  if (t.policy == guard::Policy::Deny) return refusal(act, why);
  return t.guard_confirm(act, why);
}

bool strict(const Tools& t) { return t.guard && t.policy != guard::Policy::Allow; }

// ---------------------------------------------------------------- lists ffmpeg reads

enum class ListKind { None, Hls, Concat, Opaque };

struct Sniffed {
  ListKind kind = ListKind::None;
  std::string what;  // for Opaque: what the file is
};

constexpr size_t kHead = 4096;
constexpr size_t kMaxListBytes = 8u << 20;
constexpr int kMaxDepth = 4;
constexpr size_t kMaxEntries = 5000;
constexpr size_t kMaxLists = 64;

std::string read_head(const fs::path& p, size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// What ffmpeg's content probing would make of the file: a list of other files, a
// description of network streams, or plain media.
Sniffed sniff(const fs::path& p) {
  std::string head = read_head(p, kHead);
  std::string_view h = head;
  if (h.starts_with("\xEF\xBB\xBF")) h.remove_prefix(3);
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t' || h.front() == '\r' || h.front() == '\n'))
    h.remove_prefix(1);
  if (h.starts_with("#EXTM3U")) return {ListKind::Hls, ""};
  if (h.starts_with("ffconcat version")) return {ListKind::Concat, ""};
  if (h.find("<MPD") != std::string_view::npos) return {ListKind::Opaque, "a DASH manifest"};
  if (h.find("<CompositionPlaylist") != std::string_view::npos) return {ListKind::Opaque, "an IMF composition playlist"};
  if ((h.starts_with("v=") || h.find("\nv=") != std::string_view::npos) &&
      h.find("c=IN IP") != std::string_view::npos)
    return {ListKind::Opaque, "a session description that opens network streams"};
  return {};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line(core::text::trim(std::string_view(text).substr(start, nl - start)));
    if (!line.empty()) out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

// The addresses an HLS playlist makes ffmpeg open: every URI line and every URI="…"
// attribute of a tag (keys, init sections, renditions, variants).
std::vector<std::string> hls_entries(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    if (line.front() != '#') {
      out.push_back(line);
      continue;
    }
    for (size_t at = line.find("URI=\""); at != std::string::npos; at = line.find("URI=\"", at + 5)) {
      size_t end = line.find('"', at + 5);
      if (end == std::string::npos) break;
      out.push_back(line.substr(at + 5, end - at - 5));
    }
  }
  return out;
}

// One token as ffmpeg's list reader takes it: single quotes group, a backslash escapes.
std::string concat_token(std::string_view s) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!quoted && c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (!out.empty()) break;
    } else {
      out += c;
    }
  }
  return out;
}

struct ConcatList {
  std::vector<std::string> files;
  bool sets_options = false;
};

ConcatList concat_entries(const std::string& text) {
  ConcatList out;
  for (const auto& line : lines_of(text)) {
    if (line.front() == '#') continue;
    size_t sp = line.find_first_of(" \t");
    std::string directive = line.substr(0, sp);
    std::string_view rest = sp == std::string::npos ? std::string_view() : std::string_view(line).substr(sp + 1);
    if (directive == "file") out.files.push_back(concat_token(rest));
    if (directive == "option") out.sets_options = true;
  }
  return out;
}

// A list's entries, judged one by one. `problem` keeps the first entry the gate would not
// let through (its refusal under deny) or the first thing it cannot judge.
class ListJudge {
 public:
  explicit ListJudge(const Tools& t) : t_(t), strict_(t) {
    // The same gate without asking anybody: what it refuses here would need an answer.
    strict_.policy = guard::Policy::Deny;
  }

  std::optional<std::string> problem;
  std::vector<guard::Act> needs_answer;  // entries outside what the run may read unasked

  void walk(const fs::path& list, ListKind kind, int depth) {
    if (problem && t_.policy == guard::Policy::Deny) return;
    if (++lists_ > kMaxLists || depth > kMaxDepth) return opaque(list, "playlists nested too deep or too many to judge");
    std::error_code ec;
    auto size = fs::file_size(list, ec);
    if (ec || size > kMaxListBytes) return opaque(list, "a playlist too large to judge");
    const std::string text = read_head(list, size);
    const fs::path base = list.parent_path();
    if (kind == ListKind::Hls) {
      for (const auto& e : hls_entries(text)) entry(list, base, e, depth);
    } else {
      auto c = concat_entries(text);
      if (c.sets_options) return opaque(list, "a concat list that sets options for the files it opens");
      for (const auto& e : c.files) entry(list, base, e, depth);
    }
  }

 private:
  void opaque(const fs::path& where, const std::string& why) {
    if (!problem) problem = refusal(guard::Act::read(shown(where)), "ffmpeg would open " + why);
  }

  void entry(const fs::path& list, const fs::path& base, std::string e, int depth) {
    if (problem && t_.policy == guard::Policy::Deny) return;
    if (++entries_ > kMaxEntries) return opaque(list, "a playlist with too many entries to judge");
    if (e.starts_with("file:")) {
      e.erase(0, 5);
      if (e.starts_with("//")) e.erase(0, 2);
    } else if (::media::names_protocol(e)) {
      return opaque(list, "a playlist that names " + guard::quoted(e) + ", a network or protocol address");
    }
    fs::path p(e);
    if (p.is_relative()) p = base / p;
    p = p.lexically_normal();
    const guard::Act act = guard::Act::read(shown(p));
    if (auto refused = strict_.guard_gate(act)) {
      if (!problem) problem = *refused;
      needs_answer.push_back(act);
      return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return;
    // An entry may itself be a list (a variant playlist, a nested concat list).
    if (auto s = sniff(p); s.kind == ListKind::Hls || s.kind == ListKind::Concat) walk(p, s.kind, depth + 1);
    else if (s.kind == ListKind::Opaque) opaque(p, s.what);
  }

  const Tools& t_;
  Tools strict_;
  size_t entries_ = 0, lists_ = 0;
};

}  // namespace

std::optional<std::string> judge_input(const Tools& t, const fs::path& input) {
  if (!strict(t)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(input, ec)) return std::nullopt;
  const Sniffed s = sniff(input);
  const guard::Act act = guard::Act::read(shown(input));
  if (s.kind == ListKind::None) return std::nullopt;
  if (s.kind == ListKind::Opaque) return refuse_or_ask(t, act, "it is " + s.what + ", which ffmpeg follows on its own");
  ListJudge judge(t);
  judge.walk(input, s.kind, 0);
  if (!judge.problem) return std::nullopt;
  if (t.policy == guard::Policy::Deny) return judge.problem;
  // Asked once for the whole list; a deny rule still refuses an entry it names.
  const std::string why = "it is a playlist that makes ffmpeg open files or addresses outside what this run may read" +
                          (judge.needs_answer.empty() ? std::string() : " (first " + judge.needs_answer.front().describe() + ")");
  if (auto refused = t.guard_confirm(act, why)) return refused;
  for (const auto& a : judge.needs_answer) {
    auto v = t.guard->judge(a);
    if (v.kind == guard::Verdict::Deny) return refusal(a, v.reason);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- extra arguments

namespace {

// Options whose value is a file ffmpeg reads.
constexpr std::string_view kReadOptions[] = {"i", "attach", "filter_script",
                                                                  "filter_complex_script", "hls_key_info_file"};
// Options whose value is a file (or a name prefix) ffmpeg writes.
constexpr std::string_view kWriteOptions[] = {
    "dump_attachment", "passlogfile", "vstats_file", "sdp_file", "progress", "stats_enc_pre", "stats_enc_post",
    "stats_mux_pre", "hls_segment_filename", "segment_list", "hls_fmp4_init_filename", "master_pl_name"};
// Options whose value is a filter graph.
constexpr std::string_view kFilterOptions[] = {"vf", "af", "filter", "filter_complex", "lavfi"};
// Options that make ffmpeg open files or addresses the guard cannot see, or widen what a
// demuxer may open.
constexpr std::string_view kOpaqueOptions[] = {
    "protocol_whitelist", "protocol_blacklist", "safe", "allowed_extensions", "allowed_segment_extensions",
    "report", "vstats", "fpre", "vpre", "apre", "spre", "pre", "enable_drefs", "use_absolute_path",
    "extension_picky", "http_proxy", "headers"};
// Options with a plain value (a number, a codec, a name): the value is no file.
constexpr std::string_view kValueOptions[] = {
    "c", "codec", "vcodec", "acodec", "scodec", "dcodec", "b", "ab", "vb", "maxrate", "minrate", "bufsize", "crf",
    "qp", "q", "qscale", "qmin", "qmax", "preset", "tune", "profile", "level", "tier", "pix_fmt", "r", "s",
    "aspect", "ar", "ac", "sample_fmt", "channel_layout", "ss", "sseof", "t", "to", "fs", "frames", "vframes",
    "aframes", "dframes", "map", "map_metadata", "map_chapters", "metadata", "disposition", "tag", "vtag", "atag",
    "g", "keyint_min", "bf", "refs", "threads", "filter_threads", "movflags", "x264-params", "x265-params",
    "x264opts", "svtav1-params", "force_key_frames", "vsync", "fps_mode", "async", "itsoffset", "itsscale",
    "stream_loop", "loop", "strict", "max_muxing_queue_size", "max_interleave_delta", "frag_duration",
    "hls_time", "hls_list_size", "hls_flags", "hls_playlist_type", "segment_time", "segment_format",
    "start_number", "time_base", "enc_time_base", "video_track_timescale", "timecode", "color_primaries",
    "color_trc", "colorspace", "color_range", "compression_level", "cutoff", "frame_size", "rc", "cq",
    "sc_threshold", "row-mt", "deadline", "cpu-used", "speed", "lag-in-frames", "tile-columns", "quality", "pass",
    "bsf", "absf", "vbsf", "sbsf", "avoid_negative_ts", "fflags", "flags", "err_detect", "analyzeduration",
    "probesize", "thread_queue_size", "id3v2_version", "write_id3v1", "metadata_header_padding", "muxdelay",
    "muxpreload", "loglevel", "v", "program", "reserve_index_space", "frame_pts", "update", "max_delay",
    "audio_service_type", "apad", "mpegts_flags", "brand", "write_tmcd", "level_idc", "x", "crop", "trellis",
    "aq-mode", "aq-strength", "psy-rd", "me_method", "subq", "coder", "cmp", "dia_size", "mbd", "vol", "atempo",
    "af_threads", "hwaccel", "hwaccel_output_format", "hwaccel_device", "init_hw_device", "filter_hw_device",
    "aac_coder", "lpc_type", "application", "vbr", "frame_duration", "mapping_family", "packet_loss", "fec",
    "sample_rate", "channels", "ch_layout", "display_rotation", "autorotate"};
// Demuxers and muxers that read or write only the file they are given.
constexpr std::string_view kPlainFormats[] = {
    "mp4", "mov", "m4a", "m4v", "3gp", "3g2", "mj2", "ipod", "ismv", "psp", "f4v", "matroska", "mkv", "webm",
    "avi", "mpegts", "mpeg", "vob", "svcd", "vcd", "dvd", "mp3", "mp2", "wav", "w64", "flac", "ogg", "oga", "ogv",
    "opus", "spx", "adts", "aac", "ac3", "eac3", "dts", "truehd", "amr", "aiff", "au", "caf", "wv", "tta", "mxf",
    "mxf_d10", "mxf_opatom", "nut", "asf", "asf_stream", "wmv", "wma", "flv", "gif", "apng", "webp", "image2",
    "image2pipe", "mjpeg", "mpjpeg", "singlejpeg", "null", "rawvideo", "h264", "hevc", "h263", "m4v",
    "mpeg1video", "mpeg2video", "ivf", "obu", "av1", "avif", "yuv4mpegpipe", "s16le", "s16be", "s24le", "s24be",
    "s32le", "s32be", "f32le", "f32be", "f64le", "f64be", "u8", "s8", "u16le", "u16be", "mulaw", "alaw",
    "ffmetadata", "srt", "ass", "ssa", "webvtt", "subrip", "mov_text", "data", "md5", "framemd5", "crc", "framecrc",
    "hash", "framehash", "streamhash", "segment", "stream_segment", "ssegment", "wtv", "rm", "smjpeg", "swf",
    "ico", "bmp_pipe", "png_pipe", "jpeg_pipe", "gsm", "g722", "g723_1", "g726", "ilbc", "voc", "sox", "rso",
    "sln", "vc1", "dirac", "dnxhd", "adx", "latm", "loas", "mlp", "thd", "dv", "dvd_nav"};
// Filters that open files or devices by name (or load code), whatever their arguments.
constexpr std::string_view kFileFilters[] = {
    "movie", "amovie", "subtitles", "ass", "drawtext", "lut3d", "lut1d", "sendcmd", "asendcmd", "zmq", "azmq",
    "ladspa", "lv2", "frei0r", "frei0r_src", "signature", "vidstabdetect", "vidstabtransform", "libvmaf",
    "vmafmotion", "psnr", "ssim", "sofalizer", "arnndn", "dnn_processing", "dnn_detect", "dnn_classify", "sr",
    "derain", "metadata", "ametadata", "ocr", "deshake", "firequalizer", "program_opencl", "openclsrc",
    "libplacebo", "lensfun", "coreimage", "coreimagesrc", "qrencode", "qrencodesrc", "afir", "headphone",
    "shaderfile", "avgblur_vulkan", "vpp_qsv"};
// Filter option names whose value is a file.
constexpr std::string_view kFileKeys[] = {
    "file", "filename", "fontfile", "textfile", "sofa", "model", "model_path", "log_path", "stats_file",
    "dumpfile", "result", "input", "datapath", "db_path", "custom_shader_path", "shader", "source", "impulse"};

std::string lower(std::string_view s) { return core::text::ascii_lower(std::string(s)); }

// The name of a filter-graph element that opens files, or of one of its options that names
// a file; nothing when the graph opens none.
std::optional<std::string> file_filter(std::string_view graph) {
  std::string spec;
  auto check = [&](std::string_view one) -> std::optional<std::string> {
    std::string s = lower(core::text::trim(one));
    // Pad labels ("[in]") come before and after the filter.
    while (!s.empty() && s.front() == '[') {
      size_t close = s.find(']');
      if (close == std::string::npos) break;
      s.erase(0, close + 1);
    }
    size_t eq = s.find('=');
    std::string name = s.substr(0, eq);
    if (size_t at = name.find('@'); at != std::string::npos) name.resize(at);
    name = std::string(core::text::trim(name));
    if (contains(kFileFilters, name)) return name;
    if (eq == std::string::npos) return std::nullopt;
    std::string_view args = std::string_view(s).substr(eq + 1);
    size_t start = 0;
    while (start <= args.size()) {
      size_t colon = args.find(':', start);
      if (colon == std::string_view::npos) colon = args.size();
      std::string_view kv = args.substr(start, colon - start);
      size_t e = kv.find('=');
      if (e != std::string_view::npos) {
        std::string key(core::text::trim(kv.substr(0, e)));
        if (contains(kFileKeys, key)) return name + " (" + key + "=)";
      }
      start = colon + 1;
    }
    return std::nullopt;
  };
  // Elements are separated by "," and chains by ";"; quoted text stays inside its element.
  bool quoted = false;
  for (size_t i = 0; i < graph.size(); ++i) {
    char c = graph[i];
    if (c == '\\' && i + 1 < graph.size()) {
      spec += c;
      spec += graph[++i];
      continue;
    }
    if (c == '\'') quoted = !quoted;
    if (!quoted && (c == ',' || c == ';')) {
      if (auto hit = check(spec)) return hit;
      spec.clear();
      continue;
    }
    spec += c;
  }
  return check(spec);
}

bool is_option(const std::string& tok) {
  if (tok.size() < 2 || tok.front() != '-') return false;
  // "-2", "-0.5": a negative number is a value.
  char c = tok[1];
  return !((c >= '0' && c <= '9') || c == '.');
}

class ArgsJudge {
 public:
  explicit ArgsJudge(const Tools& t) : t_(t) {}

  std::optional<std::string> run(const std::vector<std::string>& tokens) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& tok = tokens[i];
      if (!is_option(tok)) {
        // A bare token is an output ffmpeg writes (or a value of an option it does not
        // know, which counts the same: judged as a write).
        if (auto r = path(tok, false)) return r;
        continue;
      }
      std::string name = tok.substr(1);
      // "-/opt file": the option's value is read from that file.
      bool from_file = name.starts_with("/");
      if (from_file) name.erase(0, 1);
      const std::string base = name.substr(0, name.find(':'));
      const bool has_value = i + 1 < tokens.size();
      const std::string value = has_value ? tokens[i + 1] : std::string();
      if (from_file) {
        if (!has_value) continue;
        ++i;
        if (auto r = path(value, true)) return r;
        if (contains(kFilterOptions, base) || contains(kReadOptions, base) || contains(kWriteOptions, base))
          if (auto r = opaque(tok + " " + value, "its value comes from a file the guard cannot read for it"))
            return r;
        continue;
      }
      if (contains(kReadOptions, base) || contains(kWriteOptions, base)) {
        if (!has_value) continue;
        ++i;
        if (auto r = path(value, contains(kReadOptions, base))) return r;
        if (base == "i")
          if (auto r = judge_input(t_, t_.resolve_path(strip_file(value)))) return r;
        continue;
      }
      if (contains(kFilterOptions, base)) {
        if (!has_value) continue;
        ++i;
        if (auto hit = file_filter(value))
          if (auto r = opaque(tok + " " + value, "the filter " + *hit + " opens files the guard cannot judge"))
            return r;
        continue;
      }
      if (base == "f") {
        if (!has_value) continue;
        ++i;
        size_t start = 0;
        while (start <= value.size()) {
          size_t comma = value.find(',', start);
          if (comma == std::string::npos) comma = value.size();
          std::string one = lower(value.substr(start, comma - start));
          if (!contains(kPlainFormats, one))
            if (auto r = opaque(tok + " " + value,
                                "the format " + guard::quoted(one) + " makes ffmpeg open files, devices or addresses "
                                "the guard cannot judge"))
              return r;
          start = comma + 1;
        }
        continue;
      }
      if (contains(kOpaqueOptions, base)) {
        if (auto r = opaque(tok, "the option makes ffmpeg open files or addresses the guard cannot judge")) return r;
        continue;
      }
      if (contains(kValueOptions, base) && has_value) ++i;
    }
    return std::nullopt;
  }

 private:
  static std::string strip_file(std::string v) {
    if (v.starts_with("file:")) {
      v.erase(0, 5);
      if (v.starts_with("//")) v.erase(0, 2);
    }
    return v;
  }

  // A named file: a protocol address is asked for or refused; a file passes the gate.
  std::optional<std::string> path(const std::string& value, bool read) {
    if (value == "-") return std::nullopt;  // standard input or output
    if (!value.starts_with("file:") && ::media::names_protocol(value))
      return opaque(value, "it is a network or protocol address, not a file in this workspace");
    const std::string p = shown(t_.resolve_path(strip_file(value)).lexically_normal());
    return t_.guard_gate(read ? guard::Act::read(p) : guard::Act::write(p));
  }

  std::optional<std::string> opaque(const std::string& what, const std::string& why) {
    return refuse_or_ask(t_, guard::Act::run("ffmpeg " + what), why);
  }

  const Tools& t_;
};

}  // namespace

std::optional<std::string> judge_extra_args(const Tools& t, const std::vector<std::string>& tokens) {
  return ArgsJudge(t).run(tokens);
}

}  // namespace tools::media
