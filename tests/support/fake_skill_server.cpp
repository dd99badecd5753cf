/*
 * Writes a small Python HTTP server into a skill folder and reads back the calls it logged. The
 * C++ side and the Python process meet only through files in that folder: replies.json goes in and
 * calls.jsonl comes out. The server opens replies.json anew for each call, so installing again
 * with other replies changes the answers of a server already running on that folder.
 */
#include "fake_skill_server.hpp"

#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// A call is logged before its reply is looked up, so an action without an entry still appears in
// calls.jsonl although it gets 404. With {"send":{"body":"x"}} in replies.json, POST
// /api/call/send answers x with status 200, the default.
constexpr const char* kServer = R"PY(
import http.server, json, os, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
folder = sys.argv[sys.argv.index("--dir") + 1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer(200, "{}")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(n).decode()
        prefix = "/api/call/"
        if not self.path.startswith(prefix):
            return self.answer(404, '{"ok":false,"error":"no such route"}')
        action = self.path[len(prefix):]
        with open(os.path.join(folder, "calls.jsonl"), "a") as f:
            f.write(json.dumps({"action": action, "body": body}) + "\n")
        with open(os.path.join(folder, "replies.json")) as f:
            replies = json.load(f)
        reply = replies.get(action)
        if reply is None:
            return self.answer(404, '{"ok":false,"error":"unknown action"}')
        self.answer(reply.get("status", 200), reply.get("body", ""))
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

void install_fake_skill_server(const std::filesystem::path& skill_dir, const std::string& skill_name,
                               const nlohmann::ordered_json& replies) {
  // An existing SKILL.md is kept, while the two files below are replaced on every install.
  // calls.jsonl is not touched, so earlier calls stay in it.
  if (!std::filesystem::exists(skill_dir / "SKILL.md"))
    write(skill_dir / "SKILL.md", "---\nname: " + skill_name + "\nserver: server.py\ninteractive: true\n---\nA web-app skill.\n");
  write(skill_dir / "server.py", kServer);
  write(skill_dir / "replies.json", replies.dump());
}

std::vector<nlohmann::ordered_json> fake_skill_server_calls(const std::filesystem::path& skill_dir) {
  std::vector<nlohmann::ordered_json> out;
  // Until a call was logged there may be no calls.jsonl; the stream then fails to open, the loop
  // does not run and the result is empty.
  std::ifstream in(skill_dir / "calls.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

}  // namespace testing_support
