/*
 * Installs the relay on a server over SSH as a systemd service and waits until it answers. The
 * install script runs first: it stops an older service, writes the unit file and prints the folder
 * and the scope it chose. deploy reads those two lines back, because the upload path and the
 * restart command depend on them, then uploads the program, restarts the service and polls its
 * health address. A failure before the polling ends the run with its error; steps already done on
 * the server stay in place.
 */
#include "ssh_deploy/deploy.hpp"

#include "core/unicode.hpp"

namespace ssh_deploy {

namespace {

constexpr uint64_t kScriptInactivitySecs = 60;
constexpr uint64_t kStepInactivitySecs = 30;
constexpr uint64_t kHealthInactivitySecs = 20;

// A value inside the unquoted here-document of the unit file: the shell must pass
// backslashes, dollar signs and backquotes through unchanged, and systemd must not read a
// "%" as one of its specifiers.
std::string unit_value(const std::string& v) {
  // Two readers undo this in turn. For a$b%c the result is a\$b%%c: the shell writes a$b%%c to the
  // file and systemd reads a$b%c.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '$' || c == '`') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool has_line_break(const std::string& v) { return v.find_first_of("\r\n") != std::string::npos; }

}  // namespace

core::json::Json DeployResult::to_json() const {
  core::json::Json out = core::json::Json::object();
  out["ok"] = true;
  out["host"] = host;
  out["port"] = port;
  out["bridge_url"] = bridge_url;
  out["entry_url"] = entry_url;
  out["message"] = message;
  out["binary_source"] = binary_source;
  return out;
}

// The here-document is unquoted so that $BIN_DIR is filled in on the server; for the same reason
// the token and the service name go through unit_value. Stopping may fail without ending the
// script, despite "set -e", because a first install has nothing to stop. A root install is only
// enabled here; deploy starts it after the upload. The user unit is moved to default.target, since
// a user's systemd has no multi-user.target. The two closing echo lines are what
// read_install_report looks for.
std::string install_script(uint16_t bridge_port, const std::string& manager_token, const std::string& service) {
  std::string port = std::to_string(bridge_port);
  // The unit file holds the manager token: it is created owner-only (umask) and narrowed
  // again after writing, in case it existed with a wider mode.
  return "set -e\n"
         "if [ \"$(id -u)\" = \"0\" ]; then\n"
         "  BIN_DIR=/opt/zelm-bridge\n"
         "  SVC=zelm-bridge.service\n"
         "  SYS=1\n"
         "else\n"
         "  BIN_DIR=\"$HOME/.zelm-bridge\"\n"
         "  SVC=zelm-bridge.service\n"
         "  SYS=0\n"
         "fi\n"
         "mkdir -p \"$BIN_DIR\"\n"
         "systemctl stop zelm-bridge >/dev/null 2>&1 || true\n"
         "systemctl disable zelm-bridge >/dev/null 2>&1 || true\n"
         "if [ \"$SYS\" = \"0\" ]; then\n"
         "  systemctl --user stop zelm-bridge >/dev/null 2>&1 || true\n"
         "  systemctl --user disable zelm-bridge >/dev/null 2>&1 || true\n"
         "  mkdir -p \"$HOME/.config/systemd/user\"\n"
         "  UNIT_FILE=\"$HOME/.config/systemd/user/$SVC\"\n"
         "else\n"
         "  UNIT_FILE=\"/etc/systemd/system/$SVC\"\n"
         "fi\n"
         "umask 077\n"
         "cat > \"$UNIT_FILE\" <<UNIT\n"
         "[Unit]\n"
         "Description=TolVane remote bridge relay\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=$BIN_DIR/zelm-bridge\n"
         "Environment=ZELM_BRIDGE_BIND=0.0.0.0:" + port + "\n"
         "Environment=ZELM_BRIDGE_MANAGER_TOKEN=" + unit_value(manager_token) + "\n"
         "Environment=ZELM_BRIDGE_SERVICE=" + unit_value(service) + "\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "LimitNOFILE=65536\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n"
         "UNIT\n"
         "chmod 600 \"$UNIT_FILE\"\n"
         "if [ \"$SYS\" = \"0\" ]; then\n"
         "  sed -i 's/^WantedBy=multi-user.target/WantedBy=default.target/' \"$UNIT_FILE\"\n"
         "fi\n"
         "if [ \"$SYS\" = \"1\" ]; then\n"
         "  systemctl daemon-reload\n"
         "  systemctl enable zelm-bridge >/dev/null 2>&1 || true\n"
         "else\n"
         "  export XDG_RUNTIME_DIR=\"/run/user/$(id -u)\"\n"
         "  mkdir -p \"$XDG_RUNTIME_DIR\" 2>/dev/null || true\n"
         "  systemctl --user daemon-reload\n"
         "  systemctl --user enable zelm-bridge >/dev/null 2>&1 || true\n"
         "  loginctl enable-linger \"$(id -un)\" >/dev/null 2>&1 || true\n"
         "  systemctl --user restart zelm-bridge >/dev/null 2>&1 || systemctl --user start zelm-bridge >/dev/null 2>&1 || true\n"
         "fi\n"
         "echo \"BIN_DIR=$BIN_DIR\"\n"
         "echo \"SYS=$SYS\"\n";
}

InstallReport read_install_report(std::string_view output) {
  InstallReport r;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    // On a last line without a break nl is npos: substr takes the whole rest, and the next step
    // empties output, which ends the loop. Lines with neither prefix are ignored.
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("BIN_DIR="))
      r.bin_dir = std::string(core::text::trim(line.substr(8)));
    else if (line.starts_with("SYS="))
      r.system = core::text::trim(line.substr(4)) == "1";
  }
  return r;
}

core::Result<DeployResult> deploy(const DeployRequest& req) {
  // Each value fills one line of the unit file; a break inside it would start a further line that
  // systemd reads as a directive of its own.
  if (has_line_break(req.manager_token)) return core::fail("manager token must not contain a line break");
  if (has_line_break(req.service)) return core::fail("service name must not contain a line break");
  const SshTarget& t = req.ssh;

  // The script goes on standard input, so the manager token never shows in the server's
  // process list as part of a command line.
  auto script_out = ssh_exec_input(t, "sh -s", install_script(req.bridge_port, req.manager_token, req.service),
                                   kScriptInactivitySecs);
  if (!script_out.ok()) return std::move(script_out).error();
  InstallReport where = read_install_report(*script_out);
  // Only the server knows this folder: for a user install it is under the expanded $HOME, which
  // the single quotes below would keep from expanding.
  std::string remote_bin = where.bin_dir + "/zelm-bridge";

  if (auto made = ssh_exec(t, "mkdir -p " + shell_single_quote(where.bin_dir), kStepInactivitySecs); !made.ok())
    return std::move(made).error();
  if (auto up = ssh_upload(t, remote_bin, req.binary); !up.ok()) return std::move(up).error();
  std::string restart = where.system
                            ? "systemctl restart zelm-bridge || systemctl start zelm-bridge"
                            : "systemctl --user restart zelm-bridge || systemctl --user start zelm-bridge";
  if (auto r = ssh_exec(t, restart, kStepInactivitySecs); !r.ok()) return std::move(r).error();

  std::string port = std::to_string(req.bridge_port);
  // curl runs on the server itself, so this shows that the service answers, not that the port can
  // be reached from outside. "|| true" turns a refused connection into empty output, which counts
  // as one failed attempt, as an SSH error does.
  std::string health = "curl -fsS http://127.0.0.1:" + port + "/healthz || true";
  for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
    auto out = ssh_exec(t, health, kHealthInactivitySecs);
    if (out.ok() && out->find("\"ok\":true") != std::string::npos) {
      DeployResult res;
      res.host = t.host;
      res.port = req.bridge_port;
      res.bridge_url = "ws://" + t.host + ":" + port;
      res.entry_url = "http://" + t.host + ":" + port;
      return res;
    }
    req.clock->sleep_for(kHealthPause);
  }
  // Reached after kHealthAttempts failures, each followed by a pause. The service stays installed
  // and may still come up.
  return core::fail("bridge deployed but /healthz not reporting ok on " + t.host + ":" + port);
}

}  // namespace ssh_deploy
