/*
 * Tries fixed places for the relay program and returns the first path that exists, without running
 * it or testing its mode. The executable's folder comes from /proc/self/exe, so that part needs
 * Linux; a base folder that cannot be determined is passed over.
 */
#include "ssh_deploy/bridge_binary.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

namespace ssh_deploy {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path dir = exe.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::optional<fs::path> work_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// The release builds under `dir`/bridge/target, musl first.
std::optional<fs::path> build_in(const fs::path& dir) {
  for (const char* triple : {"x86_64-unknown-linux-musl", "x86_64-unknown-linux-gnu"}) {
    fs::path p = dir / "bridge" / "target" / triple / "release" / "zelm-bridge";
    if (entry_exists(p)) return p;
  }
  return std::nullopt;
}

// `base` and each of its ancestors up to the root.
std::optional<fs::path> search_up(fs::path base) {
  while (true) {
    if (auto p = build_in(base)) return p;
    fs::path parent = base.parent_path();
    // The parent of "/" is "/" itself and the parent of a bare relative name is empty; either one
    // ends the climb.
    if (parent.empty() || parent == base) return std::nullopt;
    base = std::move(parent);
  }
}

}  // namespace

core::Result<fs::path> resolve_bridge_binary() {
  if (const char* env = std::getenv("ZELM_BRIDGE_BIN")) {
    fs::path p(env);
    if (!p.empty() && entry_exists(p)) return p;
    // A set variable is final: a wrong or empty value is an error and does not fall back to the
    // search, so a mistyped path cannot silently pick another build.
    return core::Error("ZELM_BRIDGE_BIN set but not found: " + std::string(env));
  }
  auto exe = exe_dir();
  if (exe && entry_exists(*exe / "zelm-bridge")) return *exe / "zelm-bridge";
  for (const auto& base : {exe, work_dir()}) {
    if (!base) continue;
    if (auto p = search_up(*base)) return *p;
  }
  return core::Error(
      "zelm-bridge binary not found. Build it with `cargo build --release --target x86_64-unknown-linux-musl` "
      "in bridge/, or set ZELM_BRIDGE_BIN to the built binary.");
}

}  // namespace ssh_deploy
