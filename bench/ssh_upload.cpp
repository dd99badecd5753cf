// Uploading 50 MiB to the loopback OpenSSH server: ssh_deploy::ssh_upload (Base64 through the
// remote shell) against OpenSSH's own scp with a test key of the account. Needs root (the
// server and its account); skipped otherwise.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/process.hpp"
#include "core/random.hpp"
#include "core/tempfile.hpp"
#include "loopback_sshd.hpp"
#include "ssh_deploy/ssh.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::LoopbackSshd;

// 50 << 20 is 52,428,800 bytes.
constexpr size_t kSize = size_t{50} << 20;

// Setup shared by both benchmarks. A non-empty skip means the constructor stopped early, leaving
// sshd null and dir empty, so callers must test skip before they touch anything else.
struct World {
  std::unique_ptr<LoopbackSshd> sshd;
  fs::path dir;
  std::string content;
  fs::path file, key;
  std::string skip;

  World() {
    if (auto why = LoopbackSshd::unavailable()) {
      skip = *why;
      return;
    }
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tolvane-bench-ssh-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    sshd = std::make_unique<LoopbackSshd>();
    content = core::random_bytes(kSize);
    file = dir / "payload";
    std::ofstream(file, std::ios::binary) << content;
    key = dir / "id_ed25519";
    core::process::Options gen;
    // ssh-keygen puts the private key at this path and the public half beside it with .pub
    // appended, which is read next.
    gen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()};
    (void)core::process::run(gen);
    std::ifstream pub(key.string() + ".pub");
    std::string line;
    // getline drops the line end, so the key fits inside the single-quoted echo below.
    std::getline(pub, line);
    sshd->as_user("mkdir -p ~/.ssh && chmod 700 ~/.ssh && echo '" + line + "' > ~/.ssh/authorized_keys");
  }
  ~World() {
    // Members are destroyed only after this body has run, so without the explicit reset the server
    // object would still exist while its directory is deleted.
    sshd.reset();
    std::error_code ec;
    // dir is empty when setup was skipped. The error_code overload reports a failed removal
    // without throwing out of the destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Built on the first call and kept until exit, so the server, payload and key are made once for
// both benchmarks.
World& world() {
  static World w;
  return w;
}

void BM_SshUpload50MiB(benchmark::State& state) {
  auto& w = world();
  if (!w.skip.empty()) return state.SkipWithError(w.skip.c_str());
  ssh_deploy::SshTarget t{"127.0.0.1", w.sshd->port(), LoopbackSshd::kUser, w.sshd->password()};
  std::string remote = (w.sshd->user_home() / "upload-bench").string();
  for (auto _ : state) {
    auto r = ssh_deploy::ssh_upload(t, remote, w.content);
    if (!r.ok()) return state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Scp50MiB(benchmark::State& state) {
  auto& w = world();
  if (!w.skip.empty()) return state.SkipWithError(w.skip.c_str());
  core::process::Options o;
  // BatchMode makes scp fail instead of waiting at a prompt. The two host key options accept the
  // server's key without recording it in a real known_hosts file.
  o.argv = {"scp", "-q", "-i", w.key.string(), "-P", std::to_string(w.sshd->port()), "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", w.file.string(),
            std::string(LoopbackSshd::kUser) + "@127.0.0.1:upload-scp"};
  for (auto _ : state) {
    auto r = core::process::run(o);
    if (!r.ok() || !r->status.success()) return state.SkipWithError(r.ok() ? r->err.c_str() : "scp did not start");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Much of the work happens in other processes, whose CPU time is not charged to this one, so wall
// time is the basis for the result and the byte rate.
BENCHMARK(BM_SshUpload50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Scp50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
