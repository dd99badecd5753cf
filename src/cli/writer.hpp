// Where the terminal front end writes: a byte sink with a flush. Standard output and
// standard error in the program, a string in tests. Write errors are ignored by design:
// the front end goes on when its reader has gone away.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  void write(std::string_view bytes) override {
    if (!bytes.empty()) (void)std::fwrite(bytes.data(), 1, bytes.size(), f_);
  }
  void flush() override { (void)std::fflush(f_); }

 private:
  std::FILE* f_;
};

class StringWriter final : public Writer {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  void flush() override { ++flushes; }
  std::string text;
  size_t flushes = 0;
};

// Writes and flushes standard error at once.
void err(std::string_view text);
// Writes and flushes standard output at once.
void out(std::string_view text);

}  // namespace cli
