// web_fetch end to end on a large page: a 5 MB HTML document served from loopback, read
// over HTTP, decoded and reduced to text. Also the reduction alone, to show how the time
// splits between the transfer and the HTML reduction.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "browser/text.hpp"
#include "tools/tools.hpp"

namespace {

// About 5 MB of ordinary page markup: headings, paragraphs with links and entities,
// inline scripts and styles the reduction drops, and tables.
const std::string& page() {
  static const std::string html = [] {
    std::string s = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bench page</title>"
                    "<style>body{font:14px sans-serif}.x{color:red}</style></head><body>";
    for (int i = 0; s.size() < 5 * 1000 * 1000; ++i) {
      const std::string n = std::to_string(i);
      s += "<h2 id=\"s" + n + "\">Section " + n + "</h2>\n";
      s += "<p class=\"x\">Lorem ipsum dolor sit amet, <a href=\"/p/" + n +
           "\">consectetur</a> adipiscing elit &amp; sed do eiusmod tempor &lt;incididunt&gt; ut labore et "
           "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation &#8212; ullamco.</p>\n";
      s += "<script>window.track&&track('" + n + "', {a: 1, b: [1,2,3]});</script>\n";
      s += "<table><tr><td>cell " + n + "</td><td>&euro; 12.50</td></tr></table>\n";
    }
    return s + "</body></html>";
  }();
  return html;
}

class Site {
 public:
  Site() {
    // Sent with its length and as it is: a plain body would be compressed by the server for a
    // client that accepts encodings, and brotli over 5 MB would be all the time measured.
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(page().size(), "text/html; charset=utf-8",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(page().data() + offset, length);
                             });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~Site() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

void BM_WebFetchFiveMegabytePage(benchmark::State& state) {
  Site site;
  tools::Tools t{tools::ToolContext{}, nullptr, nullptr, "s", "m"};
  for (auto _ : state) {
    std::string text = t.web_fetch(site.url());
    if (text.rfind("Could not fetch", 0) == 0) state.SkipWithError(text.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_WebFetchFiveMegabytePage)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HtmlToTextFiveMegabytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(browser::html_to_text(page()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_HtmlToTextFiveMegabytes)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
