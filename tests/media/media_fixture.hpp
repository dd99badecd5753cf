// Real media made with ffmpeg's test sources in a private folder, fake ffmpeg programs, and
// environment changes undone at the end of a test.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "test_support.hpp"

namespace media_test {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs a program to its end; (succeeded, stdout + stderr).
inline std::pair<bool, std::string> run(std::vector<std::string> argv) {
  core::process::Options o;
  o.argv = std::move(argv);
  auto r = core::process::run(o);
  if (!r) return {false, r.error().message};
  return {r->status.success(), r->out + r->err};
}

// One field of one stream as ffprobe reports it ("codec_name", "width", ...).
inline std::string probe_field(const fs::path& file, const std::string& stream, const std::string& field) {
  auto [ok, out] = run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=" + field, "-of",
                        "default=noprint_wrappers=1:nokey=1", file.string()});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return ok ? out : "";
}

class MediaFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::TempDir::create("tv-media-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    root = fs::canonical(dir_->path());
  }

  // A 640x480 H.264 video with a sine tone, `seconds` long, made by real ffmpeg.
  fs::path make_video(const std::string& name = "clip.mp4", int seconds = 10) {
    fs::path out = root / name;
    const std::string d = std::to_string(seconds);
    auto [ok, log] = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=640x480:rate=25:duration=" + d, "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                          "yuv420p", "-c:a", "aac", "-shortest", out.string()});
    EXPECT_TRUE(ok) << log;
    return out;
  }

  // An executable shell script in the test folder.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = root / name;
    testing_support::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  fs::path root;

 private:
  std::optional<core::TempDir> dir_;
};

}  // namespace media_test
