#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/process.hpp"
#include "memory/rank.hpp"
#include "memory/scopes.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "workspace_index/registry.hpp"

namespace workspace_index {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct IndexTest : testing_support::DataDirTest {
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  fs::path work() const { return dir() / "work"; }
  std::shared_ptr<IndexRegistry> make(std::optional<fs::path> home = std::nullopt) {
    return std::make_shared<IndexRegistry>(dir() / "data", home, clock);
  }
};

TEST(Chunker, CutsAtTheDocumentedPositions) {
  auto lens = [](std::string_view t) {
    std::vector<std::pair<size_t, uint64_t>> out;
    for (auto& [p, line] : chunk_text(t)) out.emplace_back(p.size(), line);
    return out;
  };
  EXPECT_EQ(lens(std::string(1500, 'a')).size(), 1u);
  EXPECT_EQ(lens(std::string(1501, 'a')).size(), 2u);
  // 3,000 characters without line feeds: [0,1500), [1300,2800), [2600,3000).
  auto three = chunk_text(std::string(3000, 'x'));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].first.size(), 1500u);
  EXPECT_EQ(three[1].first.size(), 1500u);
  EXPECT_EQ(three[2].first.size(), 400u);
  // A line feed at 1,700 ends the piece after it; one at 1,701 is out of reach.
  for (auto [at, first_len] : {std::pair<size_t, size_t>{1700, 1701}, {1701, 1500}}) {
    std::string t(3000, 'y');
    t[at] = '\n';
    EXPECT_EQ(chunk_text(t)[0].first.size(), first_len) << at;
  }
  // Leading blank lines count: the first chunk starts on line 4.
  EXPECT_EQ(chunk_text("\n\n\nhello")[0].second, 4u);
  EXPECT_TRUE(chunk_text(" \n\t ").empty());
  // Characters, not bytes: 1,500 two-byte letters are one chunk.
  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "é";
  EXPECT_EQ(chunk_text(wide).size(), 1u);
  // Cut by characters in wide text as well, and a stray byte that is no UTF-8 counts as one.
  auto sizes = [](std::string_view t) {
    std::vector<size_t> out;
    for (auto& [p, line] : chunk_text(t)) out.push_back(p.size());
    return out;
  };
  std::string wide3;
  for (int i = 0; i < 3000; ++i) wide3 += "é";
  EXPECT_EQ(sizes(wide3), (std::vector<size_t>{3000, 3000, 800}));
  EXPECT_EQ(sizes("\xff" + wide3.substr(2)), (std::vector<size_t>{2999, 3000, 800}));
}

TEST(ChunkFile, DamageCountsAndRoundTrip) {
  std::vector<Chunk> chunks{{"a.txt", std::make_shared<const std::string>("alpha beta"), 0, 1, 99}};
  auto bytes = write_chunks(chunks);
  auto back = read_chunks(bytes + "trailing bytes");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(*(*back)[0].text, "alpha beta");
  std::string bad = bytes;
  bad[0] = 'X';
  EXPECT_FALSE(read_chunks(bad));                               // "TCNM" damaged
  EXPECT_FALSE(read_chunks(bytes.substr(0, bytes.size() - 3)));  // cut inside a record
  EXPECT_TRUE(read_chunks(std::string("TCNM\0\0\0\0", 8))->empty());
  // A count claiming 10^9 chunks in 1 KB fails without reserving for it.
  std::string huge("TCNM\x00\xca\x9a\x3b", 8);
  huge += std::string(1016, '\0');
  EXPECT_FALSE(read_chunks(huge));
}

// The manifest text is the compact dump of the same JSON object, byte for byte.
TEST(ManifestFile, TextIsTheCompactJsonDump) {
  Manifest m;
  m["a.txt"] = {1, -2, 3};
  m["dir/\"quoted\" \\ tab\t é.md"] = {18446744073709551615ull, 9223372036854775807ll, 0};
  m[std::string("ctl\x01\x7f")] = {0, 0, 1};
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [path, meta] : m)
    j[path] = {{"size", meta.size}, {"mtime_ns", meta.mtime_ns}, {"chunk_count", meta.chunk_count}};
  EXPECT_EQ(write_manifest(m), j.dump());
  EXPECT_EQ(read_manifest(write_manifest(m)), m);
  EXPECT_EQ(write_manifest({}), "{}");
}

TEST(Postings, CountSaturates) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "zeta ";
  auto p = build_postings({{"a", std::make_shared<const std::string>(text), 0, 1, 0}});
  const Postings::List* zeta = p.find("zeta");
  ASSERT_TRUE(zeta);
  ASSERT_EQ(zeta->size(), 1u);
  EXPECT_EQ((*zeta)[0].second, 65535);
}

// Postings over many chunks and words (past every table's first size, some chunks counted
// beforehand as a refresh does, the others from their texts) equal a plain count of each
// chunk's tokens: every term, its lists in chunk order, nothing more.
TEST(Postings, ManyChunksEqualAPlainCount) {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int k = 0, len = 2 + static_cast<int>(rng() % 14); k < len; ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(i % 7 == 0 ? "Wort" + w : w);  // some with a capital
  }
  words.push_back("über");
  std::vector<Chunk> chunks;
  std::vector<std::optional<ChunkTerms>> counted;
  for (uint64_t i = 0; i < 700; ++i) {
    std::string text;
    // Mostly common words, and a long tail: most lists hold many chunks, some one.
    for (int k = 0; k < 260; ++k) text += words[(rng() % 4 == 0) ? rng() % words.size() : rng() % 60] + " ";
    chunks.push_back({"f" + std::to_string(i / 3), std::make_shared<const std::string>(text), i % 3, 1, 0});
    counted.push_back(i % 2 == 0 ? std::optional<ChunkTerms>(count_terms(text)) : std::nullopt);
  }
  std::map<std::string, Postings::List> want;
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    std::map<std::string, uint16_t> counts;
    for (auto& t : memory::tokenize(*chunks[i].text)) ++counts[t];
    for (auto& [t, c] : counts) want[t].emplace_back(i, c);
  }
  const Postings p = build_postings(chunks, std::move(counted));
  ASSERT_EQ(p.size(), want.size());
  for (const auto& [term, list] : want) {
    const Postings::List* got = p.find(term);
    ASSERT_TRUE(got) << term;
    ASSERT_EQ(*got, list) << term;
  }
  EXPECT_FALSE(p.find("Wortnot"));
}

TEST_F(IndexTest, OneIndexPerRepositoryAndDisabledFolders) {
  fs::create_directories(work() / ".git");
  fs::create_directories(work() / "src" / "deep");
  auto reg = make(dir() / "home");
  EXPECT_EQ(reg->load_or_create(work()).get(), reg->load_or_create(work() / "src" / "deep").get());
  EXPECT_EQ(reg->load_or_create(work())->id(), memory::derive_id(work()));
  fs::create_directories(dir() / "home");
  EXPECT_EQ(reg->status(dir() / "home"),
            "Workspace index disabled — workspace is the home directory (use fs(operation='search'/'glob') instead)");
  EXPECT_EQ(reg->status("/"),
            "Workspace index disabled — workspace is a filesystem root (use fs(operation='search'/'glob') instead)");
  EXPECT_NE(reg->search("/", "x", 5, {}).find("Workspace index is disabled for this folder (workspace is a filesystem root)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir() / "data" / "index"));
}

TEST_F(IndexTest, RefreshSkipsAndSearchRanksWithAges) {
  write(work() / "notes.md", "The walrus sings about walrus things.\nAnother line.");
  write(work() / "other.txt", "A walrus appears once here among many other words of text filler.");
  write(work() / "Makefile", "all:\n\techo walrus");
  for (const char* skipped : {"package-lock.json", "app.min.js", "site.min.css", "bundle.js.map", "Photo.PNG",
                              "build/x.txt", "node_modules/y.txt"})
    write(work() / skipped, "walrus");
  write(work() / "Build" / "kept.txt", "walrus kept");
  write(work() / "zero.txt", std::string("walrus\0", 7));
  write(work() / "latin1.txt", "walrus \xe9");
  auto reg = make();
  EXPECT_EQ(reg->status(work()), "Workspace index: 0 files · 0 chunks · refreshed never ago");
  const std::string out = reg->search(work(), "walrus", 10, {});
  EXPECT_EQ(out.rfind("Index: 4 files / 4 chunks · refreshed just now ago\nUse read_file(offset=<line>) to jump to a hit.\n", 0),
            0u) << out;
  EXPECT_NE(out.find("\nnotes.md:1  score="), std::string::npos) << out;
  EXPECT_LT(out.find("notes.md:"), out.find("other.txt:")) << out;  // two hits in a short chunk rank first
  EXPECT_NE(out.find("Build/kept.txt:1"), std::string::npos);
  EXPECT_NE(out.find("    …The walrus sings"), std::string::npos) << out;
  for (const char* absent : {"lock", "min.", ".map", "Photo", "build/", "node_modules", "zero", "latin1"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  // The glob filters paths; an empty glob matches nothing; stop words give the headers.
  EXPECT_EQ(reg->search(work(), "walrus", 10, std::string("*.md")).find("other.txt"), std::string::npos);
  EXPECT_EQ(reg->search(work(), "walrus", 10, std::string("")).find("score="), std::string::npos);
  EXPECT_EQ(reg->search(work(), "the and I", 10, {}).find("score="), std::string::npos);
  // A limit of 0 lists one file.
  auto one = reg->search(work(), "walrus", 0, {});
  EXPECT_EQ(one.find("score="), one.rfind("score=")) << one;
  clock->advance(std::chrono::seconds(7));
  EXPECT_EQ(reg->status(work()), "Workspace index: 4 files · 4 chunks · refreshed 7s ago");
  // Both files are on disk; a new registry loads them without refreshing.
  auto again = make();
  EXPECT_EQ(again->status(work()), "Workspace index: 4 files · 4 chunks · refreshed never ago");
}

TEST_F(IndexTest, ManyFilesDisableTheIndexWithoutTouchingItsFiles) {
  for (int i = 0; i < 8000; ++i) write(work() / ("d" + std::to_string(i / 1000)) / (std::to_string(i) + ".txt"), "x" + std::to_string(i));
  auto reg = make();
  reg->search(work(), "x1", 3, {});
  ASSERT_EQ(reg->status(work()).rfind("Workspace index: 8000 files", 0), 0u);
  const fs::path files = dir() / "data" / "index" / memory::derive_id(work());
  const std::string manifest = slurp(files / "manifest.json");
  write(work() / "zz" / "photo.png", "not text");
  clock->advance(std::chrono::seconds(6));
  EXPECT_NE(reg->search(work(), "x1", 3, {}).find("(more than 8000 files)"), std::string::npos);
  EXPECT_EQ(slurp(files / "manifest.json"), manifest);
}

TEST_F(IndexTest, DamagedFilesLoadEmptyAndZeroChunksKeepTheManifest) {
  write(work() / "a.txt", "kiwi fruit");
  make()->search(work(), "kiwi", 3, {});
  const fs::path files = dir() / "data" / "index" / memory::derive_id(work());
  std::string chunks = slurp(files / "chunks.dat");
  write(files / "chunks.dat", "TCNX" + chunks.substr(4));
  EXPECT_EQ(make()->status(work()), "Workspace index: 0 files · 0 chunks · refreshed never ago");
  write(files / "chunks.dat", std::string("TCNM\0\0\0\0", 8));
  EXPECT_EQ(make()->status(work()), "Workspace index: 1 files · 0 chunks · refreshed never ago");
}

// A refresh killed after its chunk file and before its manifest: the next process finds the
// file that refresh added (the older manifest simply makes it read the file again).
TEST_F(IndexTest, KilledRefreshStillFindsAddedFile) {
  write(work() / "a.txt", "apple orchard");
  make()->search(work(), "apple", 3, {});
  const fs::path files = dir() / "data" / "index" / memory::derive_id(work());
  const std::string old_manifest = slurp(files / "manifest.json");
  write(work() / "b.txt", "banana plantation");
  make()->search(work(), "banana", 3, {});
  write(files / "manifest.json", old_manifest);  // the rename of the manifest never happened
  EXPECT_NE(make()->search(work(), "banana", 3, {}).find("b.txt:1"), std::string::npos);
}

TEST_F(IndexTest, DocxGoesThroughTheConverter) {
  if (core::process::find_program("soffice").empty()) GTEST_SKIP() << "LibreOffice is not installed";
  write(dir() / "src" / "report.txt", "quarterly pelican census");
  fs::create_directories(work());
  core::process::Options o;
  o.argv = {"soffice", "--headless", "-env:UserInstallation=file://" + (dir() / "lo").string(), "--convert-to",
            "docx", "--outdir", work().string(), (dir() / "src" / "report.txt").string()};
  (void)core::process::run(o);
  ASSERT_TRUE(fs::exists(work() / "report.docx"));
  EXPECT_NE(make()->search(work(), "pelican", 3, {}).find("report.docx:1"), std::string::npos);
}

// BM25 as a python3 script computes it for the same three chunks.
TEST_F(IndexTest, ScoresMatchAReferenceComputation) {
  write(work() / "one.txt", "cedar cedar maple");
  write(work() / "two.txt", "cedar birch birch birch birch birch birch");
  write(work() / "three.txt", "maple birch");
  auto out = make()->search(work(), "cedar", 5, {});
  const char* script =
      "import math\n"
      "docs=[['cedar','cedar','maple'],['cedar','birch','birch','birch','birch','birch','birch'],['maple','birch']]\n"
      "N=len(docs);avg=sum(map(len,docs))/N;df=sum('cedar' in d for d in docs)\n"
      "idf=math.log((N-df+0.5)/(df+0.5)+1)\n"
      "for d in docs[:2]:\n"
      "  tf=d.count('cedar');K=(len(d)*0.75/avg+0.25)*1.2\n"
      "  print('%.2f'%(tf*2.2*idf/(K+tf)))\n";
  core::process::Options o;
  o.argv = {"python3", "-c", script};
  auto py = core::process::run(o);
  ASSERT_TRUE(py.ok());
  std::string expected = py->out;
  auto nl = expected.find('\n');
  EXPECT_NE(out.find("one.txt:1  score=" + expected.substr(0, nl)), std::string::npos) << out << expected;
  EXPECT_NE(out.find("two.txt:1  score=" + expected.substr(nl + 1, expected.find('\n', nl + 1) - nl - 1)),
            std::string::npos)
      << out << expected;
}

}  // namespace
}  // namespace workspace_index
