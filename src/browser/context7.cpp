/*
 * Answers a search from the context7 service: it resolves a library by name, then queries its
 * documentation, both over one cached connection. search_context7 holds the cache lock from the
 * slot check through both calls, so searches run these steps one after another. Blocking work runs
 * on pooled threads and is awaited through Pending with a limit on the cache's clock. A failed or
 * timed-out call empties the slot, and the next search connects anew. Failures come back as
 * message texts.
 */
#include "browser/context7.hpp"

#include <condition_variable>
#include <cstdlib>
#include <stop_token>

#include "browser/search_parsers.hpp"
#include "browser/text.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"

namespace browser {

namespace {

using Client = mcp::client::McpClient;
using Json = core::json::Json;

// A value produced on a pooled thread and awaited on the cache's clock.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;

  void set(T v) {
    std::lock_guard g(mu);
    value = std::move(v);
    cv.notify_all();
  }
  // The value, or nothing when `limit` passed first on `clock`.
  std::optional<T> wait(core::Clock& clock, core::Clock::duration limit) {
    std::unique_lock lk(mu);
    // The predicate is checked under the lock, so a value set before the wait began is found too.
    if (!clock.wait_for(cv, lk, {}, limit, [&] { return value.has_value(); })) return std::nullopt;
    return std::move(value);
  }
};

// An unset variable, invalid UTF-8 and a blank value all count as no token, and the connection is
// then tried without one.
std::optional<std::string> context7_token() {
  const char* v = std::getenv("CONTEXT7_API_KEY");
  if (!v || !core::text::is_valid_utf8(v)) return std::nullopt;
  std::string_view t = core::text::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void close_client(const std::shared_ptr<Client>& c) {
  if (c && c->backend) c->backend->close();
}

// The outcome of one tool call: the answer text, or (failed) the message.
struct CallOutcome {
  bool failed = false;
  std::string text;
};

// One tool call within `limit`: the answer text, or the message of a time-out, a failed call or
// a result flagged as an error. A call that runs out of time is abandoned by closing the
// connection, which the caller then drops.
CallOutcome timed_call(const std::shared_ptr<Client>& client, core::Clock& clock, const std::string& tool, Json args,
                       std::chrono::milliseconds limit) {
  // Shared with the pooled task, which can outlive this call: after a time-out it still sets its
  // late value into the object, and nobody reads it.
  auto pending = std::make_shared<Pending<core::Result<mcp::types::CallToolResult>>>();
  core::blocking::spawn([pending, client, tool, args = std::move(args)]() mutable {
    pending->set(client->call_tool(tool, std::move(args)));
  });
  auto got = pending->wait(clock, limit);
  if (!got) {
    close_client(client);
    return {true, "context7: " + tool + " timed out"};
  }
  // Two kinds of failure are told apart: the call itself failed, or it came back with a result
  // flagged as an error.
  if (!got->ok()) return {true, "context7: " + tool + " failed: " + got->error().message};
  if (got->value().is_error)
    return {true, "context7: " + tool + " error: " + truncate(mcp_result_text(got->value()), 200)};
  return {false, mcp_result_text(got->value())};
}

}  // namespace

// Uses its own mutex instead of `lock`, so the clock can be changed while a search runs; that
// search keeps the clock it fetched at its start.
void Context7Cache::use_clock(std::shared_ptr<core::Clock> clock) {
  std::lock_guard g(clock_mu_);
  clock_ = std::move(clock);
}

std::shared_ptr<core::Clock> Context7Cache::clock() const {
  std::lock_guard g(clock_mu_);
  return clock_;
}

Context7Cache& context7_cache() {
  static Context7Cache cache;
  return cache;
}

std::string mcp_result_text(const mcp::types::CallToolResult& r) {
  std::string out;
  bool first = true;
  for (const auto& item : r.content) {
    const auto* text = std::get_if<mcp::types::TextContent>(&item);
    if (!text) continue;
    // A flag rather than a test for empty output: an empty first item still gets its separator, so
    // the items "" and "b" give a line break followed by "b".
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

std::variant<std::shared_ptr<Client>, std::string> context7_connect(const SearchSettings& s, core::Clock& clock) {
  mcp::types::McpServerConfig config;
  config.name = "context7";
  config.type = "http";
  config.url = s.context7_url();
  auto token = context7_token();
  auto pending = std::make_shared<Pending<core::Result<std::shared_ptr<Client>>>>();
  // Owned by both sides, because the task may still read it after this function has returned on a
  // time-out.
  auto stop = std::make_shared<std::stop_source>();
  core::blocking::spawn([pending, stop, config, token] {
    auto r = Client::connect(config, token, stop->get_token());
    // A connection that completes after its caller gave up is closed at once.
    if (r.ok() && stop->stop_requested()) close_client(*r);
    pending->set(std::move(r));
  });
  auto got = pending->wait(clock, s.context7_connect_timeout);
  if (!got) {
    stop->request_stop();
    return std::string("context7: MCP connect timed out (endpoint may be rate-limiting this IP)");
  }
  if (!got->ok()) return "context7: MCP connect failed: " + got->error().message;
  return std::move(got->value());
}

BackendAnswer search_context7(std::string_view query, const SearchSettings& s, Context7Cache& cache) {
  const std::string q(core::text::trim(query));
  if (q.empty()) return std::string("context7: empty query");
  auto clock = cache.clock();
  Context7Library library;
  std::string docs;
  {
    std::lock_guard held(cache.lock);
    const std::string url = s.context7_url();
    // A connection 299 seconds old is reused, one of 300 is replaced, and so is one made to
    // another URL.
    if (cache.slot && (clock->now() - cache.slot->connected_at >= kContext7Reuse || cache.slot->url != url)) {
      close_client(cache.slot->client);
      cache.slot.reset();
    }
    if (!cache.slot) {
      auto connected = context7_connect(s, *clock);
      if (auto* message = std::get_if<std::string>(&connected)) return *message;
      // The age counts from the completed connect, so time spent connecting does not shorten the
      // reuse.
      cache.slot = CachedCtx7{std::get<0>(std::move(connected)), clock->now(), url};
    }
    // A reference of its own keeps the client alive when `drop` empties the slot.
    auto client = cache.slot->client;
    auto drop = [&] {
      close_client(client);
      cache.slot.reset();
    };

    Json resolve_args = Json::object();
    resolve_args["libraryName"] = q;
    resolve_args["query"] = q;
    auto libraries = timed_call(client, *clock, "resolve-library-id", std::move(resolve_args), s.context7_resolve_timeout);
    if (libraries.failed) {
      drop();
      return libraries.text;
    }
    auto chosen = parse_context7_libraries(libraries.text, q);
    // No match is an answer, not a connection failure, so the slot stays filled.
    if (!chosen) return std::string("context7: no matching library with documentation");
    library = std::move(*chosen);

    Json docs_args = Json::object();
    docs_args["libraryId"] = library.library_id;
    docs_args["query"] = q;
    auto answer = timed_call(client, *clock, "query-docs", std::move(docs_args), s.context7_docs_timeout);
    if (answer.failed) {
      drop();
      return answer.text;
    }
    docs = std::move(answer.text);
  }
  // Parsed after the lock is released, since only the text taken out of the answer is needed.
  auto hits = parse_context7_docs(docs, library.library_id, library.title);
  if (!hits) return std::string("context7: no parseable documentation");
  return std::move(*hits);
}

}  // namespace browser
