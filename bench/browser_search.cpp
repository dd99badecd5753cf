// parse_bing_html on a 1 MB results page of 50 hits (target: under 5 ms), and as a reference
// the same four expressions and cleaning steps in python3's `re` on the same page.
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "browser/search_parsers.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace {

// Fifty result blocks of about 20 KB each: a click-tracking heading link, a cite line, a
// paragraph, and markup filler inside and between the blocks, as a real page carries.
std::string results_page() {
  // The line is 78 bytes, so the loop stops after 129 copies at 10,062 bytes. Two fillers per
  // block and 50 blocks give 1,006,200 bytes, which is where the page's megabyte comes from.
  std::string filler;
  while (filler.size() < 10'000)
    filler += "<span class=\"b_dList\" data-t=\"x\">lorem ipsum dolor sit amet &amp; more</span>\n";
  std::string page = "<html><head><title>q - Search</title></head><body><ol id=\"b_results\">";
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    // One filler sits before the closing li tag and one after it, so a parser must scan about 10
    // KB to find the end of a block and as much again to reach the next. The number n keeps titles
    // and snippets distinct, while the link is the same in all blocks.
    page += "<li class=\"b_algo\" data-id=\"" + n +
            "\"><h2><a href=\"https://www.bing.com/ck/a?!&amp;&amp;p=0f1e2d3c&amp;"
            "u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS9wYWdlP2E9MQ&amp;ntb=1\" h=\"ID=SERP,5\">Result <strong>" +
            n + "</strong> title</a></h2><div class=\"b_caption\"><cite>example.com \u203A page \u203A " + n +
            "</cite><p class=\"b_lineclamp2\">Snippet " + n +
            " &ndash; a few words about the page&nbsp;and what it holds.</p>" + filler + "</div></li>\n<div>" +
            filler + "</div>\n";
  }
  return page + "</ol></body></html>";
}

void BM_parse_bing_html(benchmark::State& state) {
  // Built once outside the loop, so only parsing and the checks on its result are timed.
  const std::string page = results_page();
  for (auto _ : state) {
    auto hits = browser::parse_bing_html(page);
    // Guards the figure's meaning: a parser that gave up early or missed blocks would otherwise
    // look fast.
    if (!hits || hits->size() != 50) state.SkipWithError("expected 50 hits");
    benchmark::DoNotOptimize(hits);
  }
  // Turns the time into throughput: the page size times the number of iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_parse_bing_html)->Unit(benchmark::kMillisecond);

// The same parse in python3: the page is written to a temporary file and python times 20 runs.
constexpr const char* kPythonParse = R"PY(
import base64, re, sys, time
page = open(sys.argv[1], encoding='utf-8').read()
BLOCK = re.compile(r'(?is)<li class="b_algo".*?</li>')
HEAD = re.compile(r'(?is)<h2\b[^>]*>.*?<a\b[^>]*href="([^"]+)"[^>]*>(.*?)</a>')
PARA = re.compile(r'(?is)<p\b[^>]*>(.*?)</p>')
CITE = re.compile(r'(?is)<cite\b[^>]*>(.*?)</cite>')
TAG = re.compile(r'(?s)<[^>]+>')
FORMS = [('&amp;','&'),('&lt;','<'),('&gt;','>'),('&quot;','"'),('&#39;',"'"),('&#x27;',"'"),
         ('&nbsp;',' '),('&ndash;','-'),('&mdash;','-'),('&#47;','/')]
def unescape(s):
    for a, b in FORMS: s = s.replace(a, b)
    return s
def clean(s): return ' '.join(unescape(unescape(TAG.sub(' ', s))).split())
def parse(page):
    hits = []
    for m in BLOCK.finditer(page):
        block = m.group(0)
        h = HEAD.search(block)
        if not h: continue
        url = None
        link = h.group(1)
        at = link.find('u=a1')
        if at >= 0:
            enc = link[at + 4:].split('&', 1)[0]
            if enc:
                try:
                    t = base64.urlsafe_b64decode(enc + '=' * (-len(enc) % 4)).decode('utf-8').strip()
                    if t.startswith(('http://', 'https://')): url = t
                except Exception: pass
        if url is None:
            c = CITE.search(block)
            if not c: continue
            words = ' '.join(unescape(TAG.sub(' ', unescape(c.group(1)))).split()).replace('\u203a', ' ').split()
            if not words: continue
            url = words[0] if words[0].startswith('http') else 'https://' + words[0]
        p = PARA.search(block)
        hits.append((clean(h.group(2)), url, clean(p.group(1)) if p else ''))
    return hits
assert len(parse(page)) == 50
runs = 20
start = time.perf_counter()
for _ in range(runs): parse(page)
print((time.perf_counter() - start) / runs)
)PY";

// Python does its own timing and prints the mean of 20 runs in seconds. Its start-up, the reading
// of the page and a first checking parse all fall outside that figure. The temporary file object
// stays in scope until the function returns, so the page is there while python reads it.
void BM_python_re_reference(benchmark::State& state) {
  auto file = core::TempFile::create("tolvane-bench-page-", ".html");
  if (!file.ok() || !file->write_all(results_page()).ok()) {
    state.SkipWithError("no temporary file");
    return;
  }
  const std::string path = file->path().string();
  for (auto _ : state) {
    core::process::Options o;
    // With -c, the first argument after the script text becomes sys.argv[1], which the script
    // opens as the page.
    o.argv = {"python3", "-c", kPythonParse, path};
    auto out = core::process::run(o);
    // This also covers a wrong parse: the script asserts 50 hits, and a failed assertion gives a
    // non-zero exit status.
    if (!out.ok() || !out->status.success()) {
      state.SkipWithError("python3 did not run");
      break;
    }
    const double seconds = std::stod(out->out);
    // Replaces the measured time of the iteration, which would include launching the process. A
    // printed 0.012 is reported as 12 ms.
    state.SetIterationTime(seconds);
    state.counters["python_ms"] = seconds * 1000;
  }
}
// UseManualTime is what makes the benchmark use SetIterationTime. One iteration is enough because
// the script already averages 20 runs.
BENCHMARK(BM_python_re_reference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
