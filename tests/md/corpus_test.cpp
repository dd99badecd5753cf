// Crash corpus: every Markdown file under /usr/share/doc (gzip-compressed ones through a gzip
// child process) and a set of hostile inputs must parse, render and stream without a crash or
// a hang. Each input runs on a worker thread with a budget of CPU time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <time.h>

#include "test_support.hpp"
#include "core/process.hpp"
#include "md/parse.hpp"
#include "md/render.hpp"
#include "md/stream.hpp"

namespace {

namespace fs = std::filesystem;
// The work one input may take, counted in CPU time of its thread so that a busy machine
// does not count against it; the wall-clock wait is only a guard against a true hang.
constexpr auto kCpuBudget = std::chrono::seconds(20) * testing_support::kTimeScale;
constexpr auto kHangGuard = std::chrono::seconds(120);

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool is_markdown(const fs::path& p) {
  std::string name = p.filename().string();
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ext : {".md", ".md.gz", ".markdown", ".markdown.gz", ".mkd", ".mkd.gz"}) {
    std::string e(ext);
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return true;
  }
  return false;
}

std::optional<std::string> read_doc(const fs::path& p) {
  std::string name = p.string();
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
    core::process::Options o;
    o.argv = {"gzip", "-dc", name};
    core::process::RunLimits lim;
    lim.timeout = std::chrono::seconds(30);
    auto out = core::process::run(o, lim);
    if (!out || !out->status.success()) return std::nullopt;
    return out->out;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string chunk_text(const std::vector<md::stream::Chunk>& cs) {
  std::string s;
  for (const auto& c : cs) {
    if (auto t = std::get_if<md::stream::TextChunk>(&c)) s += "T" + t->text;
    else if (auto d = std::get_if<md::stream::DiagramChunk>(&c)) s += "D" + d->source;
    else s += "I" + std::get<md::stream::ImageChunk>(c).text;
  }
  return s;
}

// Everything a reply goes through: whole-document parse and render with colour on and off at
// two widths, and the streaming renderer, fed whole and in small pieces. Returns 0 when the
// piecewise stream differs from the whole one.
size_t exercise(const std::string& text) {
  size_t total = 0;
  auto doc = md::parse::parse(text);
  md::render::Style on;
  on.color = true;
  total += md::render::render(doc, on, 80).size();
  total += md::render::render(doc, md::render::Style{}, 24).size();
  md::stream::StreamRenderer whole({"mermaid"}, 78, on);
  whole.push(text);
  std::string expect = chunk_text(whole.drain(true));
  md::stream::StreamRenderer r({"mermaid"}, 78, on);
  std::string_view v(text);
  std::string got;
  for (size_t i = 0; i < v.size(); i += 97) {
    r.push(v.substr(i, 97));
    got += chunk_text(r.drain(false));
  }
  got += chunk_text(r.drain(true));
  if (got != expect) return 0;
  return total + got.size() + 1;
}

// Runs one input on its own thread; true when it finished within its CPU budget and
// streamed consistently.
bool run_bounded(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  std::packaged_task<std::pair<size_t, std::chrono::nanoseconds>()> task([data] {
    auto start = thread_cpu_time();
    size_t result = exercise(*data);
    return std::make_pair(result, thread_cpu_time() - start);
  });
  auto fut = task.get_future();
  std::thread(std::move(task)).detach();
  if (fut.wait_for(kHangGuard) != std::future_status::ready) return false;
  auto [result, cpu] = fut.get();
  return result > 0 && cpu < kCpuBudget;
}

TEST(MdCorpus, SystemDocumentation) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && is_markdown(it->path())) files.push_back(it->path());
  }
  if (files.empty()) GTEST_SKIP() << "no Markdown files under /usr/share/doc";
  size_t done = 0;
  for (const auto& f : files) {
    auto text = read_doc(f);
    if (!text) continue;  // unreadable or corrupt archive: nothing to parse
    EXPECT_TRUE(run_bounded(std::move(*text))) << "took too long or streamed differently: " << f;
    ++done;
  }
  RecordProperty("files", static_cast<int>(done));
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MdCorpus, HostileInputs) {
  std::string junk;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245 + 12345;
    junk.push_back(static_cast<char>(x >> 16));
  }
  const std::vector<std::string> inputs = {
      repeat("[", 200000),
      repeat("![", 100000),
      repeat("<b>", 50000) + "x",
      repeat("<span ", 50000),
      repeat("<div>\n", 20000),
      repeat("<details>\n", 2000) + repeat("</details>\n", 2000),
      repeat("*", 200000),
      repeat("* a ", 50000),
      repeat("_a ", 50000),
      repeat("**a ", 50000),
      repeat("`", 100000) + "x" + repeat("`", 99999),
      repeat("` `` ", 40000),
      repeat("$a ", 50000),
      repeat("> ", 50000) + "deep",
      repeat("- ", 50000) + "deep",
      repeat("  ", 20000) + "- x\n" + repeat("   - y\n", 2000),
      repeat("|a", 50000) + "\n" + repeat("|-", 50000) + "\n" + repeat("|b", 50000),
      repeat("[x]: http://x\n", 20000) + repeat("[x] ", 20000),
      repeat("[^a]: b\n  c\n", 10000) + repeat("[^a]", 10000),
      repeat("&amp;&#x1F600;:smile:", 20000),
      repeat("https://a.b/c?d=e ", 20000),
      repeat("<!--", 50000),
      repeat("<!--\n", 20000),
      repeat("<!-- a ", 50000) + "-->",
      repeat("```\n", 20000),
      repeat("<a href='", 30000),
      repeat("<a href='", 30000) + ">",
      repeat("<b>", 50000) + "x" + repeat("</b>", 50000),
      repeat("<i>x ", 50000) + "</i>",
      "<ul>\n" + repeat("<li>item ", 50000) + "\n</ul>",
      "<table>" + repeat("<tr><td>a", 20000) + "</table>",
      repeat("\x1b[31m\x07\r\t\x1b]8;;x\x1b\\", 20000),
      std::string(300000, 'a'),
      repeat("\n", 300000),
      junk,
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_bounded(inputs[i])) << "hostile input " << i << " took too long or streamed differently";
    if (getenv("MD_CORPUS_TIMES"))
      printf("input %zu: %.3f s\n", i,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace
