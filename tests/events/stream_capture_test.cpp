/*
 * Checks the stream_capture functions against real files in a temporary folder made for each test.
 * init_paths names two files, the capture file and a shadow file, and append writes to both;
 * read_session, read_all and stats then look at the capture file through its folder, and clear
 * empties both. The functions share their state across calls, so init_paths has to come before
 * append, and reset_for_tests runs around each test.
 */
#include "events/stream_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using testing_support::read_file;
using testing_support::write_file;

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::TempDir::create("tolvane-capture-");
    ASSERT_TRUE(d.ok());
    tmp_.emplace(std::move(*d));
    // The paths stay unset here, so a test can observe the state before init_paths and pick its
    // own files.
    stream_capture::reset_for_tests();
  }
  void TearDown() override { stream_capture::reset_for_tests(); }
  fs::path dir() const { return tmp_->path(); }
  fs::path shadow() const { return dir() / "shadow.jsonl"; }
  std::optional<core::TempDir> tmp_;
};

TEST_F(CaptureTest, NothingIsWrittenBeforeInitAndTheFirstDirectoryStays) {
  stream_capture::append("s", "x", Json::object());
  EXPECT_FALSE(stream_capture::capture());
  stream_capture::init_paths(dir() / "a" / "deep" / "stream_capture.jsonl", shadow());
  // A second init_paths keeps the first folder: append still writes under a, and b is not even
  // created.
  stream_capture::init_paths(dir() / "b" / "stream_capture.jsonl", shadow());
  stream_capture::append("s", "x", Json::object());
  EXPECT_TRUE(fs::exists(dir() / "a" / "deep" / "stream_capture.jsonl"));  // folder created
  EXPECT_FALSE(fs::exists(dir() / "b"));
  EXPECT_EQ(*stream_capture::capture_tmp(), shadow());
}

TEST_F(CaptureTest, TimestampHasThreeFractionDigitsAndZ) {
  std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  // regex_match needs the whole text to fit, so a fraction such as 7 ms must appear as .007.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(stream_capture::capture_timestamp(), form));
}

TEST_F(CaptureTest, ReadSessionStatsAndClear) {
  fs::path file = dir() / "stream_capture.jsonl";
  // Seven lines, the last without a line feed. Session a selects the first and last, given back
  // with plain line feeds. The empty id selects objects without a text session_id: the one lacking
  // it and the one holding 5. The broken and blank lines appear in neither, though stats counts
  // them.
  write_file(file,
             "{\"session_id\":\"a\",\"n\":1}\r\n"
             "not json\n"
             "   \n"
             "{\"kind\":\"frontend\"}\n"
             "{\"session_id\":5}\n"
             "{\"session_id\":\"b\"}\n"
             "{\"session_id\":\"a\",\"n\":2}");
  EXPECT_EQ(stream_capture::read_session(dir(), "a"),
            "{\"session_id\":\"a\",\"n\":1}\n{\"session_id\":\"a\",\"n\":2}\n");
  EXPECT_EQ(stream_capture::read_session(dir(), ""), "{\"kind\":\"frontend\"}\n{\"session_id\":5}\n");
  Json st = stream_capture::stats(dir());
  EXPECT_EQ(st["lines"], 7);
  EXPECT_EQ(st["bytes"], read_file(file).size());
  EXPECT_EQ(st["path"], file.string());

  write_file(file, "a\nb\n");
  EXPECT_EQ(stream_capture::stats(dir())["lines"], 2);
  write_file(file, "");
  EXPECT_EQ(stream_capture::stats(dir())["lines"], 0);
  EXPECT_EQ(stream_capture::stats(dir())["bytes"], 0);

  stream_capture::init_paths(file, shadow());
  stream_capture::append("a", "message.part", Json{{"k", 1}});
  // append_frontend writes the object as given, without adding the fields of append.
  stream_capture::append_frontend(Json{{"kind", "frontend"}, {"x", Json::array({1, 2})}});
  EXPECT_NE(read_file(file).find("{\"kind\":\"frontend\",\"x\":[1,2]}\n"), std::string::npos);
  stream_capture::clear(dir());
  EXPECT_EQ(stream_capture::read_all(dir()), "");
  EXPECT_TRUE(fs::exists(shadow()));
  EXPECT_EQ(fs::file_size(shadow()), 0u);
  stream_capture::append("a", "message.part", Json{{"k", 2}});
  EXPECT_EQ(stream_capture::stats(dir())["lines"], 1);
}

TEST_F(CaptureTest, ShadowFileIsOwnerOnlyAndNeverReachedThroughALink) {
  fs::path file = dir() / "stream_capture.jsonl";
  stream_capture::init_paths(file, shadow());
  stream_capture::append("a", "x", Json::object());
  struct stat st {};
  ASSERT_EQ(::stat(shadow().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing shadow file with a wide mode is narrowed to owner-only.
  ::chmod(shadow().c_str(), 0666);
  stream_capture::append("a", "x", Json::object());
  ASSERT_EQ(::stat(shadow().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A symbolic link planted at the shadow path is not followed.
  fs::path victim = dir() / "victim.txt";
  write_file(victim, "keep");
  fs::path linked = dir() / "linked.jsonl";
  fs::create_symlink(victim, linked);
  // Both values of the flag are refused with -1, and the link's target keeps its text.
  EXPECT_EQ(stream_capture::open_shadow(linked, false), -1);
  EXPECT_EQ(stream_capture::open_shadow(linked, true), -1);
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(CaptureTest, ShadowFileOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  fs::path foreign = dir() / "foreign.jsonl";
  write_file(foreign, "theirs\n");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(stream_capture::open_shadow(foreign, false), -1);
  EXPECT_EQ(stream_capture::open_shadow(foreign, true), -1);
  stream_capture::init_paths(dir() / "stream_capture.jsonl", foreign);
  stream_capture::append("a", "x", Json::object());
  EXPECT_EQ(read_file(foreign), "theirs\n");
  // The data directory's file still receives the line.
  EXPECT_EQ(stream_capture::stats(dir())["lines"], 1);
}

}  // namespace
