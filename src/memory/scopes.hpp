// Where memory folders live (one per company, workspace and channel), the stable id that
// names a workspace's folder, the company of a chat session and the folder lists that
// background work walks over. Nothing here creates a folder or reports an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace app_state { struct AppState; }

namespace memory {

// SipHash-1-3 with a 128-bit key given as two little-endian halves.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

// The nearest folder, from `folder` upwards, that holds ".git"; `folder` itself when none.
std::filesystem::path resolve_root(const std::filesystem::path& folder);
// "<name>-<16 hex digits>": a readable name from the last component and a hash of the
// whole path text.
std::string derive_id(const std::filesystem::path& path);
// D/ai/channels/<channel folder name>/memory.
std::filesystem::path channel_memory_dir(const std::filesystem::path& data_dir, std::string_view channel_id);
// D/ai/sessions/<derive_id(resolve_root(folder))>/memory.
std::filesystem::path workspace_memory_dir(const std::filesystem::path& data_dir, const std::filesystem::path& folder);
// The company a chat session works for; "default" when nothing says otherwise.
std::string company_for_session(app_state::AppState& app, const std::string& session_id);
// Every memory folder under the data directory.
std::vector<std::filesystem::path> memory_roots(const std::filesystem::path& data_dir);
// The memory folders of one company, its own folder first.
std::vector<std::filesystem::path> memory_roots_for(const std::filesystem::path& data_dir,
                                                    std::string_view company_id);

}  // namespace memory
