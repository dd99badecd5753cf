// A small messenger on loopback for the Zaderurud's browser tests: a sign-in of phone number,
// one-time code and password, a chat list, a composer with a file input whose Send button
// ignores synthetic (untrusted) clicks, page calls to /api/send (also with the session's
// bearer token) and /api/messages, a page of buttons that answer trusted clicks only, calls
// for network captures, a credentials sign-in page (/signin) whose log line shows the values as they
// arrived, a logout switch and a page of a chosen size. Its log of what reached the server is the ground truth.
#pragma once

#include <httplib.h>

#include <filesystem>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace testing_support {

class FakeWebApp {
 public:
  struct Options {
    std::string phone = "09120000000";
    std::string otp = "12345";
    std::string password = "secret-pass";
    // How many steps of the one-field sign-in (phone, code, password) complete it: 2 ends
    // after the code. The credentials page /signin asks for `username` and `password`.
    int steps = 3;
    std::string username = "ana@example.com";
  };
  FakeWebApp();
  explicit FakeWebApp(Options o);
  ~FakeWebApp();
  FakeWebApp(const FakeWebApp&) = delete;
  FakeWebApp& operator=(const FakeWebApp&) = delete;

  std::string url(const std::string& path = "/") const;
  int port() const { return port_; }
  // Lines such as "send chat=alice text=hello" in arrival order.
  std::vector<std::string> log() const;
  // Ends every signed-in session: the next page load shows the sign-in again.
  void logout_all();
  // The signed-in session's bearer token (also set as the cookie "access_token" and shown in
  // the chat page's <meta name="fake-bearer">), and its "fake_session" cookie; empty when
  // nobody is signed in.
  std::string bearer() const;
  std::string session_cookie() const;
  // A message from a contact, shown in the chat on its next poll of /api/messages.
  void push_message(const std::string& chat, const std::string& text);

 private:
  void note(std::string line);
  bool signed_in(const httplib::Request& req) const;

  Options opts_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::map<std::string, std::vector<std::string>> messages_;  // chat -> lines
  std::string session_token_;                                 // empty: nobody signed in
  std::string bearer_;
  int login_step_ = 0;                                        // 0 phone, 1 code, 2 password
};

// Writes the web-app skill of the fake app into `skill_dir`: adapter.json with these
// interfaces (and the members of `extra`), its home the app's address and 127.0.0.1 as API
// host (where the browser's cookies of the app count), SKILL.md when there is none, and the
// given files (paths relative to the folder).
void write_fake_app_skill(const std::filesystem::path& skill_dir, const FakeWebApp& web, const core::json::Json& interfaces,
                          const std::map<std::string, std::string>& files,
                          const core::json::Json& extra = core::json::Json::object());

}  // namespace testing_support
