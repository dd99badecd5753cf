// The arms of the built-in tools: argument reading by kind (text, optional text, integer,
// flag, value) and the call on the tool handle.
#include "agent/dispatch/builtin_tools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "agent/args.hpp"
#include "core/unicode.hpp"
#include "questions/question_service.hpp"
#include "tools/tools.hpp"

namespace agent::dispatch {

namespace {

constexpr std::array<std::string_view, 12> kBuiltins = {"run_bash",  "read_file",      "read_document", "write_file",
                                                        "edit_file", "list_directory", "fs",            "todowrite",
                                                        "time_now",  "datetime",       "codec",         "ask_user"};

const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string text(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> opt_text(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<int64_t> integer(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

bool flag(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::string operation(const Json& args) { return core::text::to_lower(text(args, "operation")); }

ToolAnswer missing_op(std::string_view tool, std::string_view ops) {
  return {std::string(tool) + " requires 'operation' — one of " + std::string(ops), true};
}
ToolAnswer unknown_op(std::string_view tool, const std::string& op, std::string_view ops) {
  return {"unknown " + std::string(tool) + " operation '" + op + "' — use " + std::string(ops), true};
}

constexpr std::string_view kFsOps = "stat,measure,glob,search,mkdir,delete,append,copy,move";
constexpr std::string_view kCodecOps = "sha256,base64_encode,base64_decode";

ToolAnswer run_fs(const tools::Tools& t, const Json& args) {
  std::string op = operation(args);
  if (op.empty()) return missing_op("fs", kFsOps);
  if (op == "stat") return {t.fs_stat(text(args, "path"))};
  if (op == "measure") {
    std::string p = text(args, "path");
    return {t.fs_measure(p.empty() ? "." : p)};
  }
  if (op == "glob") return {t.fs_glob(text(args, "pattern"), opt_text(args, "root"))};
  if (op == "search") return {t.fs_search(text(args, "query"), flag(args, "regex"), opt_text(args, "path"))};
  if (op == "mkdir") return {t.fs_mkdir(text(args, "path"))};
  if (op == "delete") return {t.fs_delete(text(args, "path"))};
  if (op == "append") return {t.fs_append(text(args, "path"), text(args, "content"))};
  if (op == "copy") return {t.fs_copy(text(args, "src"), text(args, "dst"))};
  if (op == "move") return {t.fs_move(text(args, "src"), text(args, "dst"))};
  return unknown_op("fs", op, kFsOps);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

ToolAnswer run_codec(const tools::Tools& t, const Json& args) {
  std::string op = operation(args);
  if (op.empty()) return missing_op("codec", kCodecOps);
  if (op == "sha256") return {t.codec_sha256(text(args, "text"))};
  if (op == "base64_encode") return {base64_encode(text(args, "text"))};
  if (op == "base64_decode") return {t.codec_base64_decode(text(args, "text"))};
  return unknown_op("codec", op, kCodecOps);
}

ToolAnswer run_ask_user(const tools::Tools& t, const Json& args) {
  std::string question = agent::args::unescape_tool_string(text(args, "question"));
  std::vector<std::string> options;
  if (const Json* o = member(args, "options"); o && o->is_array())
    for (const auto& item : *o)
      if (item.is_string()) options.push_back(agent::args::unescape_tool_string(item.get<std::string>()));
  const std::string dismissed = "The user dismissed the question. Ask them again or adjust your approach.";
  if (!t.questions) return {dismissed};
  auto answer = t.questions->ask(t.state, t.session_id, t.message_id, question, options, "ask");
  if (!answer) return {dismissed};
  std::string joined;
  for (size_t i = 0; i < answer->answers.size(); ++i) {
    if (i) joined += ", ";
    joined += answer->answers[i];
  }
  return {"User has answered your question \"" + question + "\" with: " + joined};
}

}  // namespace

std::string unknown_tool(const std::string& name) { return "Unknown tool: " + name; }

bool is_builtin(const std::string& name) {
  return std::find(kBuiltins.begin(), kBuiltins.end(), name) != kBuiltins.end();
}

ToolAnswer run_builtin(const tools::Tools& t, const std::string& name, const Json& args) {
  if (name == "run_bash") {
    std::optional<uint64_t> timeout;
    if (auto secs = integer(args, "timeout")) timeout = static_cast<uint64_t>(std::max<int64_t>(*secs, 1));
    return {t.run_bash_sync(text(args, "command"), timeout)};
  }
  if (name == "read_file" || name == "read_document") {
    auto slice = agent::args::read_slice_args(args.is_object() ? args : Json::object());
    return {name == "read_file" ? t.read_file(text(args, "path"), slice.offset, slice.limit, slice.toc)
                                : t.read_document(text(args, "path"), slice.offset, slice.limit, slice.toc)};
  }
  if (name == "write_file") return {t.write_file(text(args, "path"), text(args, "content"))};
  if (name == "edit_file") return {t.edit_file(text(args, "path"), text(args, "old_string"), text(args, "new_string"))};
  if (name == "list_directory") {
    std::string p = text(args, "path");
    return {t.list_directory(p.empty() ? "." : p)};
  }
  if (name == "fs") return run_fs(t, args);
  if (name == "todowrite") {
    const Json* todos = member(args, "todos");
    return {t.todowrite(todos ? *todos : Json::array())};
  }
  if (name == "time_now") return {t.time_now(opt_text(args, "format"))};
  if (name == "datetime") return {t.datetime()};
  if (name == "codec") return run_codec(t, args);
  if (name == "ask_user") return run_ask_user(t, args);
  return {unknown_tool(name)};
}

}  // namespace agent::dispatch
