// A private HOME / XDG tree and current directory for each test, so the configuration,
// trust store and tee files of the test never touch the real ones.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace zaz_test {

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// bash -c `script` with `input` on its standard input; its standard output.
inline std::string bash(const std::string& script, const std::string& input = {},
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  core::process::Options o;
  o.argv = {"bash", "-c", script};
  o.in = core::process::Stdio::Pipe;
  o.env_set = std::move(env);
  core::process::RunLimits l;
  l.input = input;
  auto r = core::process::run(o, l);
  return r.ok() ? r->out : std::string("<bash failed: ") + r.error().message + ">";
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zaz_test
