/*
 * Builds a plugin folder on disk and talks to its Python service through files in it. The
 * constructor writes the manifest, tool list, server script and setup script. After that, replies
 * travel from test to service in reply.json, which set_texts() and set_reply() replace, and call
 * arguments travel back in calls.log, which calls() reads. The service opens reply.json afresh for
 * each tool call, so a test can change the answer while it runs.
 */
#include "fake_phone_plugin.hpp"

#include <fstream>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// A call is logged before its answer goes out, so a caller holding the answer already finds its
// call in the log. Line breaks in the body become spaces to keep one call on one line. Without a
// reply.json the tool answers an empty list of texts.
constexpr const char* kServer = R"PY(import http.server, json, os, socketserver, sys
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
folder = args[args.index("--dir") + 1]

def read(name, default):
    try:
        with open(os.path.join(folder, name)) as f:
            return f.read()
    except OSError:
        return default

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def send(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.send(200, "{}")
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        if self.path != "/tools/mobile_recent_texts":
            return self.send(404, json.dumps({"ok": False, "error": "no such tool"}))
        with open(os.path.join(folder, "calls.log"), "a") as f:
            f.write(body.replace("\n", " ") + "\n")
        self.send(200, read("reply.json", json.dumps({"ok": True, "result": {"texts": []}})))

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

Server(("127.0.0.1", port), Handler).serve_forever()
)PY";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Beside its target, so the rename stays on one filesystem; the unnamed stream is closed, and so
  // flushed, before the rename runs.
  const fs::path tmp = p.string() + ".tmp";
  { std::ofstream(tmp, std::ios::binary) << text; }
  fs::rename(tmp, p);  // the service never reads half a reply
}

}  // namespace

FakePhonePlugin::FakePhonePlugin(const fs::path& data_dir, std::string name)
    : folder_(data_dir / "config" / "plugins" / name) {
  nlohmann::ordered_json manifest{{"name", name},
                                  {"tolvane", {{"runtime", {{"type", "python"}, {"entry", "server.py"}}}}}};
  write(folder_ / ".claude-plugin" / "plugin.json", manifest.dump());
  write(folder_ / "tools.json",
        R"([{"name":"mobile_recent_texts","description":"Recent texts of the phone.","parameters":{"type":"object"}}])");
  write(folder_ / "server.py", kServer);
  write(folder_ / "setup.sh", "true\n");  // the service's first start runs the setup
}

void FakePhonePlugin::set_texts(const std::vector<std::pair<std::string, std::string>>& texts) {
  // An explicit array, so that no texts gives `[]` and not `null`.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [kind, text] : texts) list.push_back({{"kind", kind}, {"text", text}});
  set_reply(nlohmann::ordered_json{{"ok", true}, {"result", {{"texts", list}}}}.dump());
}

void FakePhonePlugin::set_reply(const std::string& body) { write(folder_ / "reply.json", body); }

std::vector<nlohmann::ordered_json> FakePhonePlugin::calls() const {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(folder_ / "calls.log");
  // With exceptions off, a line that is not JSON becomes a discarded value and still counts as a
  // call. Without a log file the loop never runs and the result is empty.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
  return out;
}

}  // namespace testing_support
