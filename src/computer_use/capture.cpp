/*
 * Takes a screenshot with an external program and returns it as a PNG small enough for the side
 * limit. capture_screen tries the installed programs in the order for the session, reads the file
 * one of them wrote, and passes it through decode_image, reduced_size, resize_bilinear when the
 * size changes, and encode_png. Failed attempts are collected as notes and reported together if no
 * program succeeds. The window-element functions at the end carry out nothing and return the error
 * kUnavailable.
 */
#include "computer_use/capture.hpp"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process.hpp"
#include "core/random.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"

namespace computer_use {

namespace {

namespace fs = std::filesystem;

// Upper limit in pixels for the longer side of a returned shot; reduced_size applies it.
constexpr uint32_t kMaxSide = 1568;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : nullptr;
}

// The directories of PATH, empty segments skipped.
std::vector<std::string> path_dirs() {
  std::vector<std::string> out;
  const char* p = env("PATH");
  // A PATH that is not valid UTF-8 is treated like an unset one, so no program is found at all.
  if (!p || !core::text::is_valid_utf8(p)) return out;
  std::string_view rest(p);
  while (true) {
    size_t colon = rest.find(':');
    // Without a further colon, substr takes the whole rest, so the last segment is stored before
    // the loop ends. "/a::/b" gives /a and /b.
    std::string_view seg = rest.substr(0, colon);
    if (!seg.empty()) out.emplace_back(seg);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// The first match in PATH order wins. The error_code form makes a folder that cannot be examined
// count as no match instead of throwing.
std::optional<fs::path> locate(std::string_view program) {
  for (const auto& dir : path_dirs()) {
    std::error_code ec;
    fs::path candidate = fs::path(dir) / std::string(program);
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// A nonzero signal takes precedence over the exit code.
std::string describe_status(const core::process::ExitStatus& s) {
  if (s.signal) return "signal: " + std::to_string(s.signal);
  return "exit status: " + std::to_string(s.code);
}

std::string hyphenless_uuid() {
  std::string u = core::uuid_v4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

}  // namespace

bool have(std::string_view program) { return locate(program).has_value(); }

Session capture_session() {
  const char* wayland = env("WAYLAND_DISPLAY");
  const char* display = env("DISPLAY");
  // A Wayland session without an X server (DISPLAY empty or unset) captures with the
  // Wayland programs first.
  if (wayland && *wayland && (!display || !*display)) return Session::Wayland;
  // Also chosen when both variables are set, since an X server is then reachable beside Wayland,
  // and when neither is.
  return Session::X11;
}

// Each name listed here needs a branch in capture_command: an unknown name gives an empty argument
// list there, and capture_screen writes to its first element.
std::vector<std::string> capture_order(Session session) {
  if (session == Session::Wayland) return {"grim", "gnome-screenshot", "spectacle", "import", "scrot"};
  return {"import", "scrot", "gnome-screenshot", "grim", "maim"};
}

std::vector<std::string> capture_command(std::string_view program, const std::string& path) {
  if (program == "grim") return {"grim", path};
  if (program == "gnome-screenshot") return {"gnome-screenshot", "-f", path};
  if (program == "spectacle") return {"spectacle", "-b", "-n", "-o", path};
  if (program == "import") return {"import", "-window", "root", path};
  if (program == "scrot") return {"scrot", "-z", path};
  if (program == "maim") return {"maim", path};
  return {};
}

// Names the first program of the order that is on PATH. Nothing is started, so this does not show
// that a capture would work.
std::string describe_backend() {
  const char* wayland = env("WAYLAND_DISPLAY");
  std::vector<std::string> order = wayland && *wayland ? std::vector<std::string>{"grim", "gnome-screenshot", "spectacle"}
                                                       : capture_order(Session::X11);
  std::string found = "none found";
  for (const auto& p : order)
    if (have(p)) {
      found = p;
      break;
    }
  return "screen capture: " + found + "; mouse/keyboard: libxcb XTEST (native input injection)";
}

// The deadline covers all attempts together, not each one. The temporary folder has to outlive the
// read below, which is why dir stays in scope to the end.
core::Result<Shot> capture_screen(std::chrono::steady_clock::time_point deadline) {
  // The capture is written into a private folder of its own and removed once read.
  auto dir = core::TempDir::create("tolvane-shot-");
  if (!dir) return dir.error();
  const std::string path = (dir->path() / ("tolvane-shot-" + hyphenless_uuid() + ".png")).string();
  const Session session = capture_session();
  std::vector<std::string> notes;
  bool captured = false;
  for (const auto& program : capture_order(session)) {
    auto where = locate(program);
    // Absent programs leave no note, so empty notes after the loop mean that none was installed.
    if (!where) continue;
    core::process::Options opts;
    opts.argv = capture_command(program, path);
    // Runs the very file that locate found instead of leaving a second PATH search to the
    // launcher.
    opts.argv[0] = where->string();
    core::process::RunLimits limits;
    // time_point::max() stands for no limit. Otherwise each program gets what the earlier ones
    // left: with 2000 ms in total and 1500 ms used, the next may run 500 ms. The minimum of 1 ms
    // keeps the timeout positive once the deadline has passed.
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      limits.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    auto out = core::process::run(opts, limits);
    if (!out) {
      notes.push_back("failed to launch \"" + program + "\": " + out.error().message);
      continue;
    }
    if (out->timed_out) {
      notes.push_back("\"" + program + "\" was stopped at the time limit");
      // Ends the search instead of trying the next program, because the shared time is used up.
      break;
    }
    if (!out->status.success()) {
      notes.push_back("\"" + program + "\" exited with " + describe_status(out->status) + ": " +
                      std::string(core::text::trim(core::text::repair_utf8(out->err))));
      continue;
    }
    std::error_code ec;
    // A successful exit alone is not accepted; the file must exist as well.
    if (!fs::exists(path, ec)) {
      notes.push_back("\"" + program + "\" produced no file");
      continue;
    }
    captured = true;
    break;
  }
  if (!captured) {
    std::string hint = session == Session::Wayland ? "install grim (wlroots) or use GNOME/KDE's gnome-screenshot/spectacle"
                                                   : "install ImageMagick ('import'), scrot or maim";
    std::string attempts;
    for (size_t i = 0; i < notes.size(); ++i) attempts += (i ? "; " : "") + notes[i];
    if (notes.empty()) attempts = "none of the tools found on PATH";
    return core::Error("no working screenshot tool (" + hint + "); attempts: " + attempts);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error(std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return core::Error(std::strerror(errno));
  std::string bytes = buf.str();

  auto image = decode_image(bytes);
  if (!image) return core::Error("decode failed: " + image.error().message);
  Shot shot;
  // Keeps the size before reduction beside the size of the image, so positions in the picture can
  // be scaled back to the screen.
  shot.screen_width = image->width;
  shot.screen_height = image->height;
  auto [w, h] = reduced_size(image->width, image->height);
  Rgba reduced;
  // Points at whichever image is to be encoded and so avoids a copy. reduced is declared outside
  // the branch to stay alive while the pointer is used.
  const Rgba* out = &*image;
  if (w != image->width || h != image->height) {
    reduced = resize_bilinear(*image, w, h);
    out = &reduced;
  }
  auto png = encode_png(*out);
  if (!png) return core::Error("encode failed: " + png.error().message);
  shot.png = std::move(*png);
  shot.width = out->width;
  shot.height = out->height;
  return shot;
}

std::pair<uint32_t, uint32_t> reduced_size(uint32_t width, uint32_t height) {
  uint32_t m = std::max(width, height);
  if (m <= kMaxSide) return {width, height};
  // One factor for both sides keeps the proportions: 1920x1080 gives 1568/1920 = 0.8167 and so
  // 1568x882. The lower bound of 1 matters for extreme shapes: 10000x1 would otherwise round to a
  // height of 0.
  double f = static_cast<double>(kMaxSide) / m;
  auto side = [&](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(v * f))); };
  return {side(width), side(height)};
}

core::Result<Rgba> decode_image(std::string_view bytes) {
  png_image img;
  // libpng's simplified interface expects a zeroed structure with the version filled in before the
  // first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    std::string why = img.message[0] ? img.message : "not a supported image";
    png_image_free(&img);
    return core::Error(why);
  }
  // Asks for 8-bit RGBA whatever the file holds. It must be set before PNG_IMAGE_SIZE, which
  // computes the buffer size from the format.
  img.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means rows without padding, the layout the resize and encode steps index
  // into. On success libpng releases its own data, so only the failure paths call png_image_free.
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return core::Error(why);
  }
  return out;
}

Rgba resize_bilinear(const Rgba& src, uint32_t width, uint32_t height) {
  Rgba out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 4);
  // Returns zero-filled pixels, or none, for an empty side, before taps would divide by it.
  if (!src.width || !src.height || !width || !height) return out;
  // A triangle filter whose support widens with the reduction, so every source pixel
  // contributes (plain two-tap sampling would skip rows and columns when shrinking).
  struct Tap {
    uint32_t first;
    std::vector<float> weights;
  };
  // Works out, for each output position along one axis, which source pixels count and how much.
  // Shrinking 4 to 2 gives scale 2 and support 2; output 0 has its centre at 1.0, raw weights
  // 0.75, 0.75, 0.25, 0 and, divided by their sum of 1.75, about 0.43, 0.43, 0.14, 0.
  auto taps = [](uint32_t in, uint32_t outn) {
    std::vector<Tap> t(outn);
    double scale = static_cast<double>(in) / outn;
    // Never below one source pixel, so enlarging still blends neighbouring pixels.
    double support = std::max(1.0, scale);
    for (uint32_t o = 0; o < outn; ++o) {
      // Pixel centres lie at half positions, hence the 0.5 here and in the distance below; without
      // it the picture would shift.
      double center = (o + 0.5) * scale;
      int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - support)));
      int64_t hi = std::min<int64_t>(in - 1, static_cast<int64_t>(std::ceil(center + support)));
      double sum = 0;
      std::vector<float> w;
      for (int64_t i = lo; i <= hi; ++i) {
        double d = std::abs((i + 0.5 - center) / support);
        double k = d < 1.0 ? 1.0 - d : 0.0;
        w.push_back(static_cast<float>(k));
        sum += k;
      }
      // Guards the division below: should no pixel have weight, the one under the centre takes all
      // of it.
      if (sum <= 0) {
        w.assign(w.size(), 0.f);
        w[std::min<size_t>(w.size() - 1, static_cast<size_t>(center) - lo)] = 1.f;
        sum = 1;
      }
      // Weights that add up to 1 keep a uniform area at its colour, also at the borders, where the
      // window is cut short.
      for (auto& x : w) x = static_cast<float>(x / sum);
      t[o] = {static_cast<uint32_t>(lo), std::move(w)};
    }
    return t;
  };
  // The weights depend only on the column or the row, so each table is computed once and used for
  // the whole pass.
  auto tx = taps(src.width, width);
  auto ty = taps(src.height, height);
  // Horizontal pass into a float buffer, then the vertical pass.
  std::vector<float> mid(static_cast<size_t>(width) * src.height * 4);
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* row = &src.pixels[static_cast<size_t>(y) * src.width * 4];
    float* dst = &mid[static_cast<size_t>(y) * width * 4];
    for (uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const Tap& t = tx[x];
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const uint8_t* p = row + (t.first + k) * 4;
        float w = t.weights[k];
        acc[0] += p[0] * w, acc[1] += p[1] * w, acc[2] += p[2] * w, acc[3] += p[3] * w;
      }
      std::copy(acc, acc + 4, dst + x * 4);
    }
  }
  for (uint32_t y = 0; y < height; ++y) {
    const Tap& t = ty[y];
    uint8_t* dst = &out.pixels[static_cast<size_t>(y) * width * 4];
    // x counts channel bytes, not pixels, since all four channels are weighted alike here.
    for (uint32_t x = 0; x < width * 4; ++x) {
      float acc = 0;
      for (size_t k = 0; k < t.weights.size(); ++k) acc += mid[(static_cast<size_t>(t.first + k) * width * 4) + x] * t.weights[k];
      // The cast cuts off decimals, so adding 0.5 rounds to the nearest value: 127.6 becomes 128.1
      // and then 128. The clamp keeps the result within a byte.
      dst[x] = static_cast<uint8_t>(std::clamp(acc + 0.5f, 0.f, 255.f));
    }
  }
  return out;
}

core::Result<std::string> encode_png(const Rgba& image) {
  std::string out;
  out.reserve(256 * 1024);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return core::Error("out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return core::Error("out of memory");
  }
  // libpng reports an error by jumping back to this point, so it has to be set before the calls
  // below. Both structures are released here because the jump skips the normal cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return core::Error("the PNG encoder failed");
  }
  // Encoded bytes are appended straight to the string. The last argument is null because a string
  // needs no flushing.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The lowest compressing level of zlib trades a larger file for speed.
  png_set_compression_level(png, 1);
  // Allows all row filters, so libpng can choose one for each row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  // Rows go out top to bottom, after the header and before png_write_end. The image must hold
  // width * height * 4 bytes, as nothing here checks it.
  for (uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&image.pixels[static_cast<size_t>(y) * image.width * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace computer_use

namespace computer_use_uia::imp {

// These functions ignore their arguments and give the same error, so callers need to handle just
// the failure case.
core::Result<std::string> list_windows() { return core::Error(kUnavailable); }
core::Result<std::string> window_tree(const std::string&, std::optional<uint32_t>) { return core::Error(kUnavailable); }
core::Result<std::string> read_element(const std::string&, const std::string&, std::optional<uint32_t>) {
  return core::Error(kUnavailable);
}
core::Result<std::string> click_element(const std::string&, const std::string&, const std::string&) {
  return core::Error(kUnavailable);
}
core::Result<std::string> type_into_element(const std::string&, const std::string&, const std::string&, bool, bool) {
  return core::Error(kUnavailable);
}
core::Result<std::string> set_value(const std::string&, const std::string&, const std::string&) {
  return core::Error(kUnavailable);
}

}  // namespace computer_use_uia::imp
