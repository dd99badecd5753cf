/*
 * Serves a fake messenger whose pages call back into the same server, which keeps the session, the
 * chats and a log of what arrived. Signing in, by steps or by credentials, creates a session token
 * that the browser returns as a cookie; the chat page and its calls check it, while the capture
 * and trusted-click routes are open to anyone. Handlers run on server threads and the test calls
 * in from its own, so one mutex guards the changing state. A helper at the end writes a skill
 * folder that points at a running instance.
 */
#include "fake_webapp.hpp"

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace testing_support {

namespace {

// One input field serves all the steps. The server decides which step is due, and the page just
// shows the step name from the answer, until done sends it to /chats.
const char* kLoginPage = R"HTML(<!doctype html><html><head><title>Fake Messenger - Sign in</title></head><body>
<h1>Sign in</h1>
<div id=step>Phone number</div>
<input id=field aria-label="Sign-in field" placeholder="Phone number">
<button id=next onclick="next()">Next</button>
<div id=err></div>
<script>
async function next() {
  const r = await fetch('/api/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                       body: JSON.stringify({value: document.getElementById('field').value})});
  const j = await r.json();
  if (j.done) { location.href = '/chats'; return; }
  document.getElementById('err').textContent = j.error || '';
  document.getElementById('step').textContent = j.step;
  const f = document.getElementById('field');
  f.value = ''; f.placeholder = j.step;
}
</script></body></html>)HTML";

// A real form with named email and password inputs. preventDefault() keeps the browser from
// submitting the form itself, which would reload the page instead of letting the fetch report the
// result.
const char* kSigninPage = R"HTML(<!doctype html><html><head><title>Fake Messenger - Sign in</title></head><body>
<h1>Sign in</h1>
<form onsubmit="go(event)"><input name=email placeholder=Email><input type=password name=pw placeholder=Password>
<button type=submit>Sign in</button></form>
<div id=err></div>
<script>
async function go(e) {
  e.preventDefault();
  const r = await fetch('/api/signin', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({user: document.querySelector('[name=email]').value, pass: document.querySelector('[name=pw]').value})});
  const j = await r.json();
  if (j.done) { location.href = '/chats'; return; }
  document.getElementById('err').textContent = 'wrong user name or password';
}
</script></body></html>)HTML";

// The page polls the current chat every second, and a 401 from that poll sends it to /login; this
// is how an open page notices logout_all(). Only the name of an attached file is sent, not its
// content. The word BEARER in the meta tag is filled in by the /chats handler.
const char* kChatsPage = R"HTML(<!doctype html><html><head><title>Fake Messenger - Chats</title>
<meta name="fake-bearer" content="BEARER"></head><body>
<h1>Chats</h1>
<ul><li><a href="#" onclick="openChat('alice')">alice</a></li><li><a href="#" onclick="openChat('bob')">bob</a></li></ul>
<div id=chat>alice</div>
<div id=messages></div>
<textarea id=composer aria-label="Write a message" placeholder="Write a message"></textarea>
<input type=file id=attach aria-label="Attach a file">
<button id=send aria-label="Send" onclick="send(event)">Send</button>
<script>
let current = 'alice';
function openChat(c) { current = c; document.getElementById('chat').textContent = c; poll(); }
async function send(e) {
  if (!e.isTrusted) return;  // synthetic clicks do nothing, as on real messengers
  const t = document.getElementById('composer');
  const f = document.getElementById('attach').files[0];
  await fetch('/api/send', {method: 'POST', headers: {'Content-Type': 'application/json'},
                            body: JSON.stringify({chat: current, text: t.value, file: f ? f.name : ''})});
  t.value = '';
  poll();
}
async function poll() {
  const r = await fetch('/api/messages?chat=' + encodeURIComponent(current));
  if (r.status === 401) { location.href = '/login'; return; }
  const j = await r.json();
  document.getElementById('messages').innerHTML = j.messages.map(m => '<p>' + m + '</p>').join('');
}
poll(); setInterval(poll, 1000);
</script></body></html>)HTML";

// Two buttons at fixed places that call the server only for trusted clicks, and a page-wide
// key listener that reports trusted key presses.
const char* kTrustedPage = R"HTML(<!doctype html><html><head><title>Trusted</title>
<style>body{margin:0} button{position:absolute;left:10px;width:100px;height:40px}</style></head><body>
<button id=b1 style="top:10px" onclick="hit(event, 'b=1')">One</button>
<button id=b2 style="top:100px" onclick="hit(event, 'b=2')">Two</button>
<script>
function hit(e, what) { if (e.isTrusted) fetch('/api/trusted?' + what); }
document.addEventListener('keydown', e => { if (e.isTrusted) fetch('/api/trusted?key=' + encodeURIComponent(e.key)); });
</script></body></html>)HTML";

// The smallest PNG: one transparent pixel.
const unsigned char kPixel[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
                                0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Returns the value of the fake_session cookie, or an empty string when there is none. In "a=1;
// fake_session=t3; b=2" the key starts at 5 and is 13 long, and the next semicolon is at 20, so 20
// - 5 - 13 = 2 characters are taken: t3. As the last cookie it has no semicolon after it, and the
// rest of the header is taken.
std::string cookie_token(const httplib::Request& req) {
  const std::string c = req.get_header_value("Cookie");
  const std::string key = "fake_session=";
  const size_t at = c.find(key);
  if (at == std::string::npos) return {};
  const size_t end = c.find(';', at);
  return c.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace

FakeWebApp::FakeWebApp() : FakeWebApp(Options{}) {}

// Registers the routes, then starts the server. signed_in(), bearer() and note() each lock mu_,
// which is not recursive, so a handler must call them while it does not hold mu_ itself; handlers
// that already hold it write to log_ directly.
FakeWebApp::FakeWebApp(Options o) : opts_(std::move(o)) {
  srv_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(signed_in(req) ? "/chats" : "/login");
  });
  srv_.Get("/login", [](const httplib::Request&, httplib::Response& res) { res.set_content(kLoginPage, "text/html"); });
  srv_.Get("/chats", [this](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req)) return res.set_redirect("/login");
    std::string page = kChatsPage;
    // The search is case-sensitive, so it passes over the meta tag's name fake-bearer and finds
    // the six-letter placeholder in its content.
    page.replace(page.find("BEARER"), 6, bearer());
    res.set_content(page, "text/html");
  });
  srv_.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed JSON gives a value that is not an object. The field is
    // then read as empty and goes through the normal comparison.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string value = body.is_object() ? body.value("value", "") : "";
    std::lock_guard g(mu_);
    nlohmann::json out;
    // login_step_ belongs to the server and not to a browser, so all clients share one sign-in in
    // progress. opts_.steps must be 1 to 3, because the step also indexes the three names below.
    const std::string want = login_step_ == 0 ? opts_.phone : login_step_ == 1 ? opts_.otp : opts_.password;
    static const char* kSteps[] = {"Phone number", "Code", "Password"};
    log_.push_back(std::string("login ") + kSteps[login_step_] + (value == want ? " ok" : " wrong"));
    // A wrong value leaves the step where it was, so the same one is asked again.
    if (value != want) {
      out["step"] = kSteps[login_step_];
      // The step moves on before the comparison: with steps = 2 the right code takes it from 1 to
      // 2 and ends the sign-in without a password.
      out["error"] = "wrong " + std::string(kSteps[login_step_]);
    } else if (++login_step_ == opts_.steps) {
      login_step_ = 0;
      // The line logged above is already counted, and the log never shrinks, so each sign-in gets
      // a new token. On a fresh server three right answers give t3 and the bearer token bt3x. The
      // new token replaces the old one, which ends any earlier session.
      session_token_ = "t" + std::to_string(log_.size());
      bearer_ = "b" + session_token_ + "x";
      res.set_header("Set-Cookie", "fake_session=" + session_token_ + "; Path=/");
      // Response headers may repeat a name, so this second Set-Cookie goes out beside the first.
      res.headers.emplace("Set-Cookie", "access_token=" + bearer_ + "; Path=/");
      out["done"] = true;
    } else {
      // The step has already advanced here, so this names the next thing to ask for.
      out["step"] = kSteps[login_step_];
    }
    res.set_content(out.dump(), "application/json");
  });
  srv_.Get("/signin", [](const httplib::Request&, httplib::Response& res) { res.set_content(kSigninPage, "text/html"); });
  srv_.Post("/api/signin", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string user = body.is_object() ? body.value("user", "") : "";
    const std::string pass = body.is_object() ? body.value("pass", "") : "";
    // opts_ is not changed after construction, so it can be read without the lock.
    const bool ok = user == opts_.username && pass == opts_.password;
    std::lock_guard g(mu_);
    log_.push_back("signin user=" + user + " pass=" + pass + (ok ? " ok" : " wrong"));
    if (ok) {
      // Same token scheme as the stepped sign-in, again after the log line is added. Only the
      // fake_session cookie is set on this path; the bearer token is available from the chat
      // page's meta tag and from bearer().
      session_token_ = "t" + std::to_string(log_.size());
      bearer_ = "b" + session_token_ + "x";
      res.set_header("Set-Cookie", "fake_session=" + session_token_ + "; Path=/");
    }
    res.set_content(nlohmann::json{{"done", ok}}.dump(), "application/json");
  });
  srv_.Post("/api/send", [this](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req)) return void(res.status = 401);
    // A bearer token, when the caller sends one, must be the signed-in session's.
    const bool bearer_sent = req.has_header("Authorization");
    // A request without an Authorization header passes on its cookie alone. One with a header must
    // match exactly, including the "Bearer " prefix, or it gets 401 and leaves no line in the log.
    if (bearer_sent && req.get_header_value("Authorization") != "Bearer " + bearer()) return void(res.status = 401);
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return void(res.status = 400);
    const std::string chat = body.value("chat", ""), text = body.value("text", ""), file = body.value("file", "");
    // note() takes the lock itself, so it has to run before the block that locks mu_. For chat
    // alice, text hello and file a.txt it logs "send chat=alice text=hello file=a.txt", and the
    // chat line becomes "me: hello [a.txt]".
    note("send chat=" + chat + " text=" + text + (file.empty() ? "" : " file=" + file) +
         (bearer_sent ? " auth=bearer" : ""));
    {
      std::lock_guard g(mu_);
      // A sent file shows its name in the bubble, as messengers list attachments.
      messages_[chat].push_back("me: " + text + (file.empty() ? "" : " [" + file + "]"));
    }
    res.set_content("{\"ok\":true}", "application/json");
  });
  srv_.Get("/api/messages", [this](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req)) return void(res.status = 401);
    std::lock_guard g(mu_);
    nlohmann::json out;
    // Looking up an unknown chat creates an empty list, so the answer holds [] and the page's
    // map() over it works.
    out["messages"] = messages_[req.get_param_value("chat")];
    res.set_content(out.dump(), "application/json");
  });
  srv_.Get("/trusted", [](const httplib::Request&, httplib::Response& res) { res.set_content(kTrustedPage, "text/html"); });
  srv_.Get("/api/trusted", [this](const httplib::Request& req, httplib::Response& res) {
    // No session is needed. A key parameter wins over b, giving lines such as "trusted key=Enter"
    // or "trusted b=1".
    note(req.has_param("key") ? "trusted key=" + req.get_param_value("key") : "trusted b=" + req.get_param_value("b"));
    res.set_content("{}", "application/json");
  });
  // Calls for network captures: an answer naming its argument, a redirect to it, a JSON
  // answer of a chosen size and an image.
  srv_.Get("/api/ping", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(nlohmann::json{{"pong", req.get_param_value("n")}}.dump(), "application/json");
  });
  srv_.Get("/api/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/api/ping?n=hop"); });
  srv_.Get("/api/large", [](const httplib::Request& req, httplib::Response& res) {
    // The answer is the letter a repeated this many times, sent as plain text; without a parameter
    // it has 1000 letters.
    const size_t n = req.has_param("chars") ? std::stoull(req.get_param_value("chars")) : 1000;
    res.set_content(std::string(n, 'a'), "text/plain");
  });
  srv_.Get("/pixel.png", [](const httplib::Request&, httplib::Response& res) {
    // The image contains zero bytes, so its length is passed explicitly instead of being found as
    // for a C string.
    res.set_content(reinterpret_cast<const char*>(kPixel), sizeof kPixel, "image/png");
  });
  // A page of about `bytes` bytes of text in many paragraphs.
  srv_.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
    const size_t bytes = req.has_param("bytes") ? std::stoull(req.get_param_value("bytes")) : 1000000;
    std::string html = "<!doctype html><html><head><title>Big</title></head><body>";
    html.reserve(bytes + 200);
    size_t n = 0;
    // Stops after the first paragraph that reaches the size, so the page ends slightly above it:
    // for bytes=100 the 58-character head plus one 76-character entry is 134, and the closing tags
    // make 148. The 200 spare characters reserved above leave room for this overshoot.
    for (; html.size() < bytes; ++n)
      html += "<p><a href=\"#" + std::to_string(n) + "\">entry " + std::to_string(n) +
              " of a long list of links on a very large page</a></p>";
    html += "</body></html>";
    res.set_content(html, "text/html");
  });
  // The port is fixed before the thread starts, and the constructor returns only once the server
  // runs, so url() can be used at once.
  port_ = srv_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  while (!srv_.is_running()) std::this_thread::yield();
}

FakeWebApp::~FakeWebApp() {
  // The handlers use this object's members, so the thread must be finished before those are
  // destroyed.
  srv_.stop();
  thread_.join();
}

std::string FakeWebApp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FakeWebApp::log() const {
  std::lock_guard g(mu_);
  return log_;
}

// Clearing the token makes signed_in() refuse every cookie handed out before. Messages and a
// stepped sign-in in progress are kept.
void FakeWebApp::logout_all() {
  std::lock_guard g(mu_);
  session_token_.clear();
  log_.push_back("logout");
}

// Adds a line such as "alice: hi", where the app's own messages start with "me: ". It is not
// written to the log, which records what reached the server.
void FakeWebApp::push_message(const std::string& chat, const std::string& text) {
  std::lock_guard g(mu_);
  messages_[chat].push_back(chat + ": " + text);
}

void FakeWebApp::note(std::string line) {
  std::lock_guard g(mu_);
  log_.push_back(std::move(line));
}

std::string FakeWebApp::bearer() const {
  std::lock_guard g(mu_);
  return bearer_;
}

std::string FakeWebApp::session_cookie() const {
  std::lock_guard g(mu_);
  return session_token_;
}

bool FakeWebApp::signed_in(const httplib::Request& req) const {
  std::lock_guard g(mu_);
  // Without the check for an empty token, a request with no cookie would equal the cleared token
  // and count as signed in.
  return !session_token_.empty() && cookie_token(req) == session_token_;
}

// The address is read from the running app, so the skill fits this instance and its port only.
void write_fake_app_skill(const std::filesystem::path& skill_dir, const FakeWebApp& web, const core::json::Json& interfaces,
                          const std::map<std::string, std::string>& files, const core::json::Json& extra) {
  core::json::Json a{{"format", 1},
                     {"platform", {{"slug", "fake"}, {"home", web.url("")}, {"api_hosts", {"127.0.0.1"}}}},
                     {"interfaces", interfaces}};
  // Members of extra are assigned last and replace a whole top-level member: an extra "platform"
  // drops the slug, home and API hosts set above instead of merging with them.
  for (auto& [k, v] : extra.items()) a[k] = v;
  if (!std::filesystem::exists(skill_dir / "SKILL.md")) write_file(skill_dir / "SKILL.md", "---\nname: webapp-fake\n---\nFake.\n");
  write_file(skill_dir / "adapter.json", a.dump());
  for (const auto& [path, text] : files) write_file(skill_dir / path, text);
}

}  // namespace testing_support
