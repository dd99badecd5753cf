// The two guards at the start of the inbound road: a platform message seen before
// (dedup.json, 6 hours, 2,000 keys) and the program's own outgoing text echoed back by a web
// messenger (outbound-echo.json, 30 minutes, 400 entries). Both live only in their files; one
// process-wide lock per file serialises each read-change-write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace app_state { struct AppState; }

namespace connectors::routing {

struct EchoEntry {
  std::string c;
  std::string p;
  std::string x;
  uint64_t t = 0;
};

inline constexpr uint64_t kEchoTtlSecs = 1800;
inline constexpr size_t kEchoCap = 400;
inline constexpr int64_t kDedupTtlSecs = 21600;
inline constexpr size_t kDedupCap = 2000;

std::string normalize_echo_text(std::string_view text);

std::vector<EchoEntry> load_echo(const std::filesystem::path& data_dir);
void save_echo(const std::filesystem::path& data_dir, const std::vector<EchoEntry>& entries);

// The file forms with the time given (seconds since 1970), for callers that pass their own.
void record_outbound_at(const std::filesystem::path& data_dir, const std::string& channel_id, const std::string& peer,
                        const std::string& text, uint64_t now);
bool is_own_echo_at(const std::filesystem::path& data_dir, bool sender_is_owner, const std::string& channel_id,
                    const std::string& peer, const std::string& peer_title, const std::string& text, uint64_t now);
bool dedup_ok_at(const std::filesystem::path& data_dir, const std::string& key, int64_t now_unix_secs);

void record_outbound(app_state::AppState& app, const std::string& channel_id, const std::string& peer,
                     const std::string& text);
void retract_outbound(app_state::AppState& app, const std::string& channel_id, const std::string& peer,
                      const std::string& text);
bool is_own_echo(app_state::AppState& app, const std::string& channel_id, const std::string& peer,
                 const std::string& peer_title, const std::string& text);
bool dedup_ok(app_state::AppState& app, const std::string& key);

}  // namespace connectors::routing
