// A browser engine for tests: records every operation and answers "<op> ok" unless
// scripted otherwise; its structured tab list is whatever the test puts in `tabs`.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser_agent/adapter.hpp"

namespace testing_support {

using browser_agent::adapter::Answer;
using browser_agent::adapter::BackendTab;

// Records every operation; answers "<op> ok" unless scripted otherwise.
class ScriptedEngine : public browser_agent::adapter::BrowserBackend {
 public:
  // Entries stand in call order, each holding the operation's name and the arguments its override
  // chose to log. Some arguments are left out on purpose, so a test can only match on what the
  // override below records.
  std::vector<std::string> calls;
  std::vector<BackendTab> tabs;
  // When set, back() fails with this text. The call is still recorded first, so a test can see
  // that the attempt was made.
  std::optional<std::string> fail_back;
  // The answer to a screenshot taken without a file name. It is a full Answer rather than a
  // string, so a test can script a failure here as well.
  Answer shot = std::string();
  std::string page = "[1] <a>Docs</a>";

  std::mutex mu;  // engine calls may come from pool threads
  // A copy of the calls so far.
  std::vector<std::string> seen() {
    // Copying under the lock lets a test walk the result while pool threads go on appending
    // through note().
    std::lock_guard g(mu);
    return calls;
  }
  // Most overrides go through here. The op is copied into the log and then reused for the answer:
  // click("e1") logs "click e1" and answers "click e1 ok".
  Answer note(std::string op) {
    std::lock_guard g(mu);
    calls.push_back(op);
    return op + " ok";
  }
  Answer navigate(const std::string& url, bool) override { return note("navigate " + url); }
  Answer snapshot() override {
    calls.push_back("snapshot");
    return page;
  }
  Answer read() override { return note("read"); }
  Answer click(const std::string& t) override { return note("click " + t); }
  // Only the target is logged, not the text: fill("e1", "hi") leaves "fill e1". type_text does the
  // same.
  Answer fill(const std::string& t, const std::string&) override { return note("fill " + t); }
  Answer type_text(const std::string& t, const std::string&) override { return note("type " + t); }
  Answer press(const std::string& k) override { return note("press " + k); }
  // "scroll <target> <direction> <amount>", "-" for an absent one.
  Answer scroll(const std::optional<std::string>& t, const std::optional<std::string>& d,
                std::optional<int64_t> a) override {
    // With no target, direction "down" and amount 300 this logs "scroll - down 300". The dashes
    // keep three fields in place whatever is absent.
    return note("scroll " + t.value_or("-") + " " + d.value_or("-") + " " + (a ? std::to_string(*a) : "-"));
  }
  Answer eval_js(const std::string&) override { return note("eval"); }
  Answer back() override {
    calls.push_back("back");
    if (fail_back) return core::fail(*fail_back);
    return std::string("back ok");
  }
  Answer forward() override { return note("forward"); }
  Answer reload() override { return note("reload"); }
  Answer screenshot(const std::optional<std::string>& f) override {
    calls.push_back("screenshot " + f.value_or("-"));
    // No file is written. Given "a.png" the log gets "screenshot a.png" and the answer is "saved
    // a.png"; without a name the log gets "screenshot -" and `shot` decides.
    if (f) return "saved " + *f;
    return shot;
  }
  Answer dropdown_options(uint64_t) override { return note("dropdown_options"); }
  Answer select_dropdown(uint64_t i, const std::string& t) override {
    return note("select_dropdown " + std::to_string(i) + " " + t);
  }
  Answer find_text(const std::string&) override { return note("find_text"); }
  Answer find_elements(const std::string&) override { return note("find_elements"); }
  Answer list_tabs() override { return note("list_tabs"); }
  core::Result<std::vector<BackendTab>> list_tabs_structured() override {
    // Logged under its own name, so a test can tell this call from the plain list_tabs.
    calls.push_back("list_tabs_structured");
    return tabs;
  }
  Answer tab_new(const std::string& u) override { return note("tab_new " + u); }
  Answer tab_switch(const std::string& id) override { return note("tab_switch " + id); }
  Answer tab_close(const std::string& id) override { return note("tab_close " + id); }
  Answer tab_read(const std::string& id) override { return note("tab_read " + id); }
  Answer close_active_tab() override { return note("close_active_tab"); }
  core::Status show_window() override {
    calls.push_back("show_window");
    return {};
  }
  core::Status park_window() override {
    calls.push_back("park_window");
    return {};
  }
  Answer close() override { return note("close"); }
  // This and the getters below leave no entry in `calls`, so exact comparisons of the log are not
  // disturbed by them.
  std::optional<BackendTab> active_page_info() override { return std::nullopt; }
  std::string tab_context() override { return "[page] Docs"; }
  std::string current_url() const override { return "https://docs.test/a"; }
  browser_agent::adapter::Capabilities capabilities() const override { return 0; }
};


}  // namespace testing_support
