/*
 * Downloads the attachments of one message through a channel and saves them below the workspace's
 * folder. exec_email_attachments settles message, account and channel, asks the delivery service
 * for the files as JSON with base64 bodies, and writes each through save_exclusive. A problem
 * before the reply arrives returns the failure object and leaves the bag untouched; after that,
 * trouble with one file only adds it to the skipped list. The saved paths go into the bag for
 * later nodes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "tools/channel_seams.hpp"
#include "workflows/engine/runtime/node_actions.hpp"

namespace workflows::engine {

namespace fs = std::filesystem;

namespace {

// The kind written into the results; it lacks the "act." that the node's own kind carries.
constexpr std::string_view kKind = "email.attachments";

// Unlike setting_string this fills in variables, so an empty variable can blank a setting that is
// present; callers therefore test for blankness on the result.
std::string setting_text(const Node& node, std::string_view key, const ContextBag& context) {
  const Json* v = node.setting(key);
  return v && v->is_string() ? context.substitute(v->get<std::string>()) : std::string();
}

Json failure(std::string error) {
  Json out = Json::object();
  out["ok"] = false;
  out["kind"] = kKind;
  out["error"] = std::move(error);
  return out;
}

// The channel to ask: named, or the e-mail channel of the account, or the only one.
core::Result<std::string> choose_channel(app_state::AppState& app, const std::string& channel,
                                         const std::string& account) {
  if (!core::text::is_blank(channel)) return channel;
  std::vector<std::pair<std::string, std::string>> email;  // id, account id
  if (auto manager = connectors::manager::of(app.services)) {
    auto channels = manager->with_store([](auto& store) { return store.list(); });
    for (const auto& c : channels) {
      if (c.connector != "zelm-email") continue;
      const Json* acct = c.config.is_object() ? core::json::get(c.config, "account_id") : nullptr;
      email.emplace_back(c.id, acct && acct->is_string() ? acct->get<std::string>() : std::string());
    }
  }
  if (!core::text::is_blank(account)) {
    for (const auto& [id, acct] : email)
      if (acct == account) return id;
    return core::fail("no email channel for account '" + account + "'");
  }
  // With neither channel nor account given, a channel is picked only when there is exactly one
  // e-mail channel, so no mailbox is chosen by guess.
  if (email.size() == 1) return email.front().first;
  return core::fail(std::string("several email accounts connected — set channel or account explicitly"));
}

// The last component of the name, or "attachment" when it has none or is not UTF-8.
std::string attachment_name(const Json& entry) {
  // "a/b/report.pdf" gives "report.pdf", while "a/" has no last component and becomes
  // "attachment". Dropping the folders and the two dot names keeps the reported file name from
  // selecting another folder. UTF-8 is required because the name ends up in JSON text.
  const Json* f = entry.is_object() ? core::json::get(entry, "filename") : nullptr;
  const std::string given = f && f->is_string() ? f->get<std::string>() : std::string("attachment");
  std::string last = fs::path(given).filename().string();
  if (last.empty() || last == "." || last == ".." || !core::text::is_valid_utf8(last)) return "attachment";
  return last;
}

// "report.pdf" → stem "report", extension ".pdf"; ".env" is all stem.
std::pair<std::string, std::string> split_name(const std::string& name) {
  // Only the last dot counts: "a.tar.gz" splits into "a.tar" and ".gz", so its first copy is named
  // "a.tar - 1.gz".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Writes the bytes under the first free name, each file created exclusively so that two
// saves of one message at the same time never replace each other's file.
core::Result<std::string> save_exclusive(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const auto [stem, ext] = split_name(name);
  // The names tried are "report.pdf", "report - 1.pdf", "report - 2.pdf" and so on. A taken name
  // moves on to the next; another error from open ends the search.
  for (uint64_t counter = 0;; ++counter) {
    const fs::path candidate = counter == 0 ? folder / name : folder / (stem + " - " + std::to_string(counter) + ext);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) continue;  // something is there (links followed)
    // A dangling link gets past the stat above, but O_EXCL refuses it with EEXIST, so its name
    // counts as taken too.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken since the look: the next name
      return core::fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`. Empty content skips
    // it and leaves an empty file.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before close, which may change errno.
        const int err = errno;
        ::close(fd);
        return core::fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return candidate.string();
  }
}

}  // namespace

// "<Ab/12+c>" becomes "-Ab-12-c-" and then "Ab-12-c"; an id without an ASCII letter or digit gives
// "mail". Different ids can share a folder, as "a.b" and "a/b" do, and the numbering in
// save_exclusive then keeps their files apart.
std::string message_folder(const std::string& message_id) {
  std::string out;
  for (unsigned char c : message_id) out += std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-';
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "mail";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  if (out.size() > 40) out.resize(40);
  return out;
}

Json exec_email_attachments(app_state::AppState& app, const std::string& workspace, const Node& node,
                            ContextBag& context) {
  const std::string message_id = setting_text(node, "message_id", context);
  if (core::text::is_blank(message_id)) return failure("node '" + node.id + "' needs a message_id");
  const std::string account = setting_text(node, "account", context);
  auto channel = choose_channel(app, setting_text(node, "channel", context), account);
  if (!channel.ok()) return failure(channel.error().message);
  std::string save_dir = setting_text(node, "save_dir", context);
  if (core::text::is_blank(save_dir)) save_dir = "email_attachments";

  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  args["message_id"] = message_id;
  if (!core::text::is_blank(account)) args["account"] = account;
  auto delivery = app.services.get<tools::ChannelDelivery>(tools::seam_name::channel_delivery);
  if (!delivery) return failure("channels are not available in this process");
  auto reply = delivery->call_interface(*channel, "download_attachments", args);
  if (!reply.ok()) return failure(reply.error().message);

  // Parsed without exceptions: a reply that is not JSON, or has no "files" list, counts as one
  // without attachments and ends in "ok": false with both lists empty.
  const Json parsed = Json::parse(*reply, nullptr, false);
  const Json* files = parsed.is_object() ? core::json::get(parsed, "files") : nullptr;

  // An unknown workspace, or one without a path, saves below the process's working directory.
  std::string root = ".";
  if (auto ws = app.workspaces.with([&](auto& s) { return s.get_workspace(workspace); }); ws && !ws->path.empty())
    root = ws->path;
  const fs::path folder = fs::path(root) / save_dir / message_folder(message_id);
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in each write below

  Json saved = Json::array(), skipped = Json::array();
  if (files && files->is_array()) {
    for (const auto& entry : *files) {
      const std::string name = attachment_name(entry);
      const Json* b64 = entry.is_object() ? core::json::get(entry, "b64") : nullptr;
      if (!b64 || !b64->is_string()) {
        const Json* why = entry.is_object() ? core::json::get(entry, "skipped") : nullptr;
        skipped.push_back(name + " (" + (why && why->is_string() ? why->get<std::string>() : "unavailable") + ")");
        continue;
      }
      auto bytes = core::base64_decode_strict(core::text::trim(b64->get<std::string>()));
      if (!bytes) {
        skipped.push_back(name + " (decode-error)");
        continue;
      }
      auto path = save_exclusive(folder, name, *bytes);
      if (path.ok()) saved.push_back(*path);
      else skipped.push_back(name + " (" + path.error().message + ")");
    }
  }
  std::string joined_nl, joined_comma;
  for (size_t i = 0; i < saved.size(); ++i) {
    joined_nl += (i ? "\n" : "") + saved[i].get<std::string>();
    joined_comma += (i ? ", " : "") + saved[i].get<std::string>();
  }
  // Set even when nothing was saved, so that paths from an earlier pass of this node do not
  // linger: the list is then empty and the two texts are blank.
  context.set(node.id + ".files", saved);
  context.set(node.id + ".file", saved.empty() ? Json("") : saved[0]);
  context.set("attachment_paths", joined_nl);

  Json out = Json::object();
  // One saved file is enough for true, even when others were skipped.
  out["ok"] = !saved.empty();
  out["kind"] = kKind;
  out["summary"] = saved.empty() ? "no attachments saved for " + message_id
                                 : "saved " + std::to_string(saved.size()) + " file(s): " + joined_comma;
  // Moved only now, because the summary above still reads `saved`.
  out["files"] = std::move(saved);
  out["skipped"] = std::move(skipped);
  return out;
}

}  // namespace workflows::engine
