/*
 * Converts a PDF by handing its bytes to a child process and turning the outcome into Markdown or
 * an error. The parent half starts the child with its limits on the command line, feeds the file
 * through a pipe, and judges the ending (timeout, signal, exit status) before it trusts the JSON
 * answer enough to parse it. The child half sets its own limits, reads all input, loads the
 * extractor module and prints one JSON object. The two halves share only the argument order, the
 * exit statuses and the JSON keys, so a change to one side needs the same change on the other.
 */
#include "dozavu/formats/pdf/pdf.hpp"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "dozavu/formats/formats.hpp"
#include "dozavu/formats/pdf/extraction.hpp"

namespace dozavu::formats::pdf {

namespace {

constexpr std::string_view kTarget = "dozavu::formats::pdf";

// Exit statuses of the child besides 0 (answer written).
constexpr int kExitUsage = 2;
// Returned when std::bad_alloc reaches the child's handler; the parent words the message, because
// the child may have no memory left to do so.
constexpr int kExitOutOfMemory = 3;
constexpr int kExitNoModule = 4;

// Guards the three settings below. Readers copy a value out under the lock, so a conversion
// already under way keeps the limits it started with.
std::mutex g_mu;
ChildLimits g_limits;
std::filesystem::path g_program;
// Consulted only while g_program is empty: a program named explicitly wins over the running
// executable.
bool g_own = false;

// The address-space limit of the child. Sanitizer builds reserve terabytes of address space
// for their shadow memory before main runs, so an absolute limit would refuse every later
// mapping; there the limit counts from what the process has mapped when it is set.
rlim_t address_space_limit(unsigned long long memory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The first field of statm is the total mapped size in pages. If it cannot be read, the count
  // stays 0 and the limit is the plain memory figure.
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + memory);
#else
  return static_cast<rlim_t>(memory);
#endif
}

std::string duration(std::chrono::milliseconds d) {
  // Whole seconds are shown as seconds and the rest as milliseconds: 180000 gives "180 s", 1500
  // gives "1500 ms".
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// The shift rounds down, so 2147483648 bytes give "2048 MiB" and less than one MiB gives "0 MiB".
std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text holds nothing but Unicode white space (malformed bytes count as text).
bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xE3 >> 4 is 14, so three bytes. A stray
    // continuation byte matches no case and gives 0.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask drops the length bits of the lead byte. For E3 80 80 it keeps 3, and two shifts by
    // six bits make 0x3000, the ideographic space.
    char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!unicode_white_space(cp)) return false;
    i += len;
  }
  return true;
}

// The extractor's answer for the converter: errors mapped, quality warnings logged, and a
// document without text refused.
Result<std::string> finish(const core::json::Json& a) {
  // A missing key yields the default, so an answer without "error" counts as a success.
  const std::string error = a.value("error", std::string());
  const std::string message = a.value("message", std::string());
  if (error == "io") return ConvertError::io(std::make_error_code(std::errc::io_error));
  if (error == "parse") return ConvertError::malformed(message);
  if (error == "encrypted") return ConvertError::encrypted();
  if (error == "invalid") return ConvertError::malformed("invalid PDF structure");
  if (error == "not_pdf") return ConvertError::malformed("not a PDF: " + message);
  if (!error.empty()) return ConvertError::malformed("the PDF extractor answered an unknown error " + error);

  const uint64_t pages = a.value("page_count", uint64_t{0});
  const auto ocr = a.value("ocr_pages", core::json::Json::array());
  if (!ocr.empty())
    core::log::warn(kTarget, std::to_string(ocr.size()) + " of " + std::to_string(pages) +
                                 " pages need OCR and were not extracted");
  if (a.value("broken_encoding", false))
    core::log::warn(kTarget, "broken font encodings detected; extracted text may be garbled");
  // The child leaves this key out when it got no Markdown. A missing key and a blank text both
  // fall through to the OCR error below.
  if (a.contains("markdown") && a["markdown"].is_string()) {
    std::string md = a["markdown"].get<std::string>();
    if (!blank(md)) {
      // back() needs a non-empty string; blank() has already returned true for an empty one.
      if (md.back() != '\n') md += '\n';
      return md;
    }
  }
  return ConvertError::unsupported("PDF has no extractable text (" + a.value("kind", std::string("TextBased")) + ", " +
                                   std::to_string(pages) + " pages): OCR is required");
}

std::filesystem::path program() {
  {
    std::lock_guard g(g_mu);
    if (!g_program.empty()) return g_program;
    if (!g_own) return {};
  }
  std::error_code ec;
  // The link names the running binary however it was started. On failure the path is empty, which
  // to_markdown reports as a missing extractor.
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

const char* error_name(Extraction::Error e) {
  switch (e) {
    case Extraction::Error::None: return "";
    case Extraction::Error::Io: return "io";
    case Extraction::Error::Parse: return "parse";
    case Extraction::Error::Encrypted: return "encrypted";
    case Extraction::Error::InvalidStructure: return "invalid";
    case Extraction::Error::NotPdf: return "not_pdf";
  }
  return "parse";
}

// A pipe may take only part of the data, so the loop goes on with the rest and retries after an
// interrupting signal. Other failures end it silently; the cut JSON then fails to parse in the
// parent.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void set_child_limits(const ChildLimits& limits) {
  std::lock_guard g(g_mu);
  g_limits = limits;
}

ChildLimits child_limits() {
  std::lock_guard g(g_mu);
  return g_limits;
}

void set_extractor_program(const std::filesystem::path& p) {
  std::lock_guard g(g_mu);
  g_program = p;
}

void use_own_executable() {
  std::lock_guard g(g_mu);
  g_own = true;
}

Result<std::string> to_markdown(std::string_view bytes) {
  const ChildLimits limits = child_limits();
  const std::filesystem::path exe = program();
  if (exe.empty()) return ConvertError::unsupported("PDF conversion is unavailable: this program has no PDF extractor");
  core::process::Options opts;
  // The order must match what run_extractor_child reads: mode, memory in bytes, CPU time in
  // seconds.
  opts.argv = {exe.string(), std::string(kExtractorMode), std::to_string(limits.memory_bytes),
               std::to_string(limits.cpu.count())};
  opts.in = core::process::Stdio::Pipe;
  core::process::RunLimits run;
  run.timeout = limits.wall;
  run.max_output = limits.max_answer_bytes;
  run.input.assign(bytes);
  auto done = core::process::run(opts, run);
  if (!done) return ConvertError::unsupported("the PDF extractor cannot start: " + done.error().message);
  const core::process::Output& o = *done;
  // The checks run from the most specific cause to the most general, since a stopped or limited
  // child may also show a signal or a non-zero status.
  if (o.timed_out)
    return ConvertError::malformed("the PDF extractor did not finish within " + duration(limits.wall) +
                                   " and was stopped");
  if (o.status.signal == SIGXCPU)
    return ConvertError::malformed("the PDF extractor exceeded its CPU time limit of " +
                                   std::to_string(limits.cpu.count()) + " s");
  if (o.status.code == kExitOutOfMemory)
    return ConvertError::malformed("the PDF extractor exceeded its memory limit of " + mib(limits.memory_bytes));
  if (o.status.signal != 0)
    return ConvertError::malformed("the PDF extractor crashed (" + o.status.describe() + ")");
  // Only the first line of the child's error output goes into messages. Without a newline find
  // returns npos and the whole text is taken.
  std::string said = o.err.substr(0, o.err.find('\n'));
  if (o.status.code == kExitNoModule) return ConvertError::unsupported("PDF conversion is unavailable: " + said);
  if (o.status.code != 0)
    return ConvertError::malformed("the PDF extractor failed (" + o.status.describe() + ")" +
                                   (said.empty() ? "" : ": " + said));
  if (o.truncated)
    return ConvertError::malformed("the PDF extractor's answer is larger than " + mib(limits.max_answer_bytes));
  auto answer = core::json::parse(o.out);
  // finish looks up keys by name, so anything but an object is refused here.
  if (!answer || !answer->is_object()) return ConvertError::malformed("the PDF extractor's answer cannot be read");
  return finish(*answer);
}

int run_extractor_child(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tolvane --pdf-extractor MEMORY_BYTES CPU_SECONDS < file.pdf\n", stderr);
    return kExitUsage;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long memory = std::strtoull(argv[2], &end, 10);
  // Judged before the next strtoull call reuses end. The whole argument must be digits that fit:
  // "12x" leaves end on the x, and an overflow sets errno.
  const bool memory_ok = errno == 0 && end != argv[2] && *end == '\0';
  const unsigned long long cpu = std::strtoull(argv[3], &end, 10);
  if (!memory_ok || errno != 0 || end == argv[3] || *end != '\0' || memory == 0 || cpu == 0) {
    std::fputs("the PDF extractor's limits must be positive whole numbers\n", stderr);
    return kExitUsage;
  }
  // The limits hold before any byte of the file is read. The CPU limit's soft value sends
  // SIGXCPU (ending the process); the hard one, a second later, ends it regardless.
  const rlim_t space = address_space_limit(memory);
  const rlimit as{space, space};
  const rlimit cpu_limit{static_cast<rlim_t>(cpu), static_cast<rlim_t>(cpu + 1)};
  // No core file, so a crash does not leave the document's contents on disk.
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_AS, &as) != 0 || ::setrlimit(RLIMIT_CPU, &cpu_limit) != 0 ||
      ::setrlimit(RLIMIT_CORE, &no_core) != 0) {
    std::fputs("the PDF extractor's limits cannot be set\n", stderr);
    return kExitUsage;
  }
  // An ignored signal stays ignored across exec. Without this reset, a parent that ignores SIGXCPU
  // would let the child run on to the hard limit.
  std::signal(SIGXCPU, SIG_DFL);
  try {
    std::string input;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A read failure is still a well-formed answer, hence status 0; finish maps the "io" name
        // to an error.
        write_all(1, core::json::dump_compact({{"error", "io"}}));
        return 0;
      }
      if (n == 0) break;
      input.append(buf, static_cast<size_t>(n));
    }

    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto module = exe.parent_path() / kExtractorModuleFile;
    // RTLD_NOW resolves functions at load time, so a missing library symbol is reported here and
    // not in the middle of an extraction.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "the module %s cannot be loaded (%s)\n", module.c_str(), why ? why : "unknown reason");
      return kExitNoModule;
    }
    auto abi = reinterpret_cast<ExtractorAbiFn>(::dlsym(handle, kExtractorAbiSymbol));
    auto extract = reinterpret_cast<ExtractFn>(::dlsym(handle, kExtractorEntrySymbol));
    // The version is compared before extract is called, because Extraction is a C++ object whose
    // layout both sides must agree on.
    if (!abi || !extract || abi() != kExtractorAbi) {
      std::fprintf(stderr, "the module %s belongs to another build\n", module.c_str());
      return kExitNoModule;
    }

    Extraction x;
    extract(input.data(), input.size(), &x);
    core::json::Json a = core::json::Json::object();
    if (x.error != Extraction::Error::None) {
      a["error"] = error_name(x.error);
      a["message"] = x.message;
    } else {
      if (x.has_markdown) a["markdown"] = x.markdown;
      a["ocr_pages"] = x.ocr_pages;
      a["page_count"] = x.page_count;
      a["broken_encoding"] = x.broken_encoding;
      a["kind"] = x.kind;
    }
    // By default dump throws on invalid UTF-8. The replace handler substitutes U+FFFD, so one bad
    // string does not lose the whole answer.
    write_all(1, a.dump(-1, ' ', false, core::json::Json::error_handler_t::replace));
    return 0;
  } catch (const std::bad_alloc&) {
    return kExitOutOfMemory;
  }
}

}  // namespace dozavu::formats::pdf
