// The pure parts of the adapter runtime and the network replay: distilling a request template
// from captured records, rendering it with new arguments, judging a replayed answer, the
// fingerprint's JSON form, the record list's limits, the session token, argument pairs, the
// drain's op readings, the cookie filter and the origin of an API template.
#include <gtest/gtest.h>

#include "secretary/adapter/dispatch.hpp"
#include "secretary/adapter/drain.hpp"
#include "secretary/adapter/runner.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/network/capture.hpp"
#include "secretary/network/records.hpp"
#include "secretary/webapp.hpp"
#include "core/unicode.hpp"
#include <unistd.h>

namespace {

using core::json::Json;
using namespace secretary::network;
namespace adapter = secretary::adapter;

// The single time value fills both ends of the request, so the small numbers passed as started act
// as a clock: a record with 2 is newer than one with 1. The defaults describe a successful fetch,
// and a test overrides just what it wants to vary.
NetworkRecord rec(std::string method, std::string url, std::string body, double started, uint16_t status = 200,
                  std::string type = "Fetch", std::string response = "") {
  NetworkRecord r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.request_body = std::move(body);
  r.started = r.finished = started;
  r.status = status;
  r.resource_type = std::move(type);
  r.response_body = std::move(response);
  return r;
}

TEST(Distill, ChoosesTheCarrierAndPutsSlotsInUrlAndJsonBody) {
  // The answer has nine keys while the shape expected below has eight: the keys are taken in
  // document order and "g" falls off the end.
  NetworkRecord post = rec("POST", "https://app.example/api/send?x=1", R"({"chat":"u1","text":"hello world","n":5})", 1,
                           200, "Fetch", R"({"ok":true,"id":7,"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})");
  post.request_headers = {{"Content-Type", "application/json"}, {"Cookie", "s=1"}, {"sec-ch-ua", "x"},
                          {"User-Agent", "u"}, {"Content-Length", "9"}, {"X-App", "1"}, {"authorization", "Bearer t"}};
  NetworkRecord get = rec("GET", "https://app.example/api/messages?chat=u1", "", 2);
  auto fp = distill_fingerprint({post, get}, {{"to", "u1"}, {"text", "hello world"}});
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->method, "POST");  // the newer GET has no body: the POST carries the action
  EXPECT_EQ(fp->url_template, "https://app.example/api/send?x=1");
  // Only the values named by the pairs become slots. The number 5 and the key order survive
  // unchanged.
  EXPECT_EQ(fp->body_template, R"({"chat":"{to}","text":"{text}","n":5})");
  EXPECT_EQ(fp->arg_placeholders, (std::vector<std::string>{"to", "text"}));
  // Cookie, sec-ch-ua, User-Agent and Content-Length are left out of the template, while the
  // content type, the app's own header and the authorization header stay.
  EXPECT_EQ(fp->request_headers, (std::map<std::string, std::string>{
                                     {"Content-Type", "application/json"}, {"X-App", "1"}, {"authorization", "Bearer t"}}));
  EXPECT_EQ(fp->expected_status, 200);
  EXPECT_EQ(fp->response_shape, (std::vector<std::string>{"ok", "id", "a", "b", "c", "d", "e", "f"}));
}

TEST(Distill, Table) {
  // A row without a url expects no fingerprint at all, which differs from an empty body, where a
  // fingerprint exists and its body template is "". A row that sets url must set body too, because
  // the loop dereferences both.
  struct Case {
    std::vector<NetworkRecord> records;
    ArgPairs pairs;
    std::optional<std::string> url, body;
  };
  const std::vector<Case> cases = {
      // An encoded value in the query, a raw one in the path.
      {{rec("GET", "https://a.example/u/hello world/x?to=hello%20world", "", 1)},
       {{"text", "hello world"}},
       "https://a.example/u/{text}/x?to={text}",
       ""},
      // Only GETs without bodies: the newest with a query; a bare "?" does not qualify.
      {{rec("GET", "https://a.example/s?q=abc", "", 1), rec("GET", "https://a.example/t?", "", 2)},
       {{"q", "abc"}},
       "https://a.example/s?q={q}",
       ""},
      // A one-character value is never a slot: nothing found, no fingerprint.
      {{rec("POST", "https://a.example/p", "n=5", 1)}, {{"n", "5"}}, std::nullopt, std::nullopt},
      // A JSON number only: the text fallback replaces the characters in the raw body.
      {{rec("POST", "https://a.example/p", R"({"count":42,"c2":"42x"})", 1)},
       {{"n", "42"}},
       "https://a.example/p",
       R"({"count":{n},"c2":"{n}x"})"},
      // Failed or image requests never carry; no records or no pairs give nothing.
      {{rec("POST", "https://a.example/p", "v=abc", 1, 500), rec("POST", "https://a.example/i", "v=abc", 2, 200, "Image")},
       {{"v", "abc"}},
       std::nullopt,
       std::nullopt},
      {{}, {{"v", "abc"}}, std::nullopt, std::nullopt},
      {{rec("POST", "https://a.example/p", "v=abc", 1)}, {}, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto fp = distill_fingerprint(cases[i].records, cases[i].pairs);
    // Stopping here on a mismatch is what makes the dereferences below valid: past this check, a
    // present fingerprint implies a present url. The index is printed because rows have no names.
    ASSERT_EQ(fp.has_value(), cases[i].url.has_value()) << i;
    if (!fp) continue;
    EXPECT_EQ(fp->url_template, *cases[i].url) << i;
    EXPECT_EQ(fp->body_template, *cases[i].body) << i;
  }
}

TEST(Distill, ResponseShapes) {
  // The "none" marker keeps a missing fingerprint apart from one whose shape is empty, since the
  // last three expectations want an empty shape on a fingerprint that does exist. Status 201 and
  // an empty resource type still qualify as a carrier.
  auto shape = [](const std::string& response) {
    auto fp = distill_fingerprint({rec("POST", "https://a.example/p", "v=abc", 1, 201, "", response)}, {{"v", "abc"}});
    return fp ? fp->response_shape : std::vector<std::string>{"none"};
  };
  // For an array, the keys come from the object inside it. An empty array, an array of numbers and
  // text that does not parse all give no keys, without failing the distillation.
  EXPECT_EQ(shape(R"([{"id":1,"a":2}])"), (std::vector<std::string>{"id", "a"}));
  EXPECT_EQ(shape("[]"), std::vector<std::string>{});
  EXPECT_EQ(shape("[1,2]"), std::vector<std::string>{});
  EXPECT_EQ(shape("not json"), std::vector<std::string>{});
}

TEST(Render, Table) {
  NetworkFingerprint fp;
  fp.method = "POST";
  fp.url_template = "https://a.example/c/{to}";
  // {other} is not listed in arg_placeholders, so it must come through rendering as literal text.
  // The body tolerates such braces, whereas the URL case further down does not.
  fp.body_template = R"({"text":"{text}","n":5,"o":"{other}"})";
  fp.arg_placeholders = {"to", "text"};
  fp.request_headers = {{"Content-Length", "3"}, {"content-length", "3"}, {"CONTENT-LENGTH", "3"}, {"X", "y"}};
  // "to" is given twice and the first value wins, so "second" appears nowhere. Each value is
  // escaped for its place: in the URL the slash becomes %2F and cannot start a new path segment,
  // and in the JSON body the quotes gain backslashes and cannot end the string.
  auto r = render_request(fp, {{"to", "a b/c"}, {"text", "hi \"you\""}, {"to", "second"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://a.example/c/a%20b%2Fc");
  EXPECT_EQ(*r->body, R"({"text":"hi \"you\"","n":5,"o":"{other}"})");
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"CONTENT-LENGTH", "3"}, {"X", "y"}}));
  // A slot whose argument is empty fails, even where it occurs nowhere.
  EXPECT_FALSE(render_request(fp, {{"to", "x"}, {"text", ""}}));
  // An argument missing from the pairs fails the same way as an empty one.
  EXPECT_FALSE(render_request(fp, {{"to", "x"}}));
  // Plain bodies get percent-encoded values; GET drops the body, lower-case "get" keeps it.
  NetworkFingerprint plain = fp;
  plain.body_template = "chat={to}&msg={text}";
  // This URL has no slot, yet "to" is still required because it stays in arg_placeholders. Only
  // the body shows the substitution here.
  plain.url_template = "https://a.example/p";
  EXPECT_EQ(*render_request(plain, {{"to", "u 1"}, {"text", "hi"}})->body, "chat=u%201&msg=hi");
  plain.method = "GET";
  // The request itself is produced here; it is its optional body that is unset.
  EXPECT_FALSE(render_request(plain, {{"to", "u 1"}, {"text", "hi"}})->body);
  plain.method = "get";
  EXPECT_TRUE(render_request(plain, {{"to", "u 1"}, {"text", "hi"}})->body);
  // Braces left in the URL, a truncated JSON template, an empty method: no request.
  NetworkFingerprint bad = fp;
  // Each case starts again from a fresh copy of fp, so exactly one defect is responsible for each
  // refusal.
  bad.url_template = "https://a.example/{nope}";
  EXPECT_FALSE(render_request(bad, {{"to", "x"}, {"text", "y"}}));
  bad = fp;
  // The closing brace is missing. A template that looks like JSON but does not parse is refused
  // instead of falling back to the plain-text encoding used for "chat={to}".
  bad.body_template = R"({"text":"{text}")";
  EXPECT_FALSE(render_request(bad, {{"to", "x"}, {"text", "y"}}));
  bad = fp;
  bad.method = "";
  EXPECT_FALSE(render_request(bad, {{"to", "x"}, {"text", "y"}}));
}

TEST(Matches, StatusAndShape) {
  NetworkFingerprint fp;
  fp.response_shape = {"ok", "result"};
  struct Case {
    uint16_t expected, status;
    const char* text;
    bool match;
  };
  // An expected 200 also accepts 201 and 204 but not 302, while an expected 201 demands exactly
  // 201. An expected 0 accepts even 65535 but not status 0, which is what the replay script
  // reports when its fetch throws. The shape is looked up as quoted names in the raw text:
  // "result" counts even as an array item, and ok without quotes does not.
  for (const Case& c : std::vector<Case>{{200, 201, R"({"ok":1,"x":["result"]})", true},
                                         {200, 204, R"("ok" "result")", true},
                                         {200, 302, R"("ok" "result")", false},
                                         {201, 200, R"("ok" "result")", false},
                                         {201, 201, R"("ok" "result")", true},
                                         {0, 65535, R"("ok" "result")", true},
                                         {0, 0, R"("ok" "result")", false},
                                         {200, 200, R"(ok "result")", false}}) {
    fp.expected_status = c.expected;
    EXPECT_EQ(fingerprint_matches(fp, c.status, c.text), c.match) << c.expected << " " << c.status << " " << c.text;
  }
}

TEST(FingerprintJson, WritesSevenKeysAndReadsStrictly) {
  NetworkFingerprint empty;
  // The whole text is compared, so both the key order and the presence of empty fields are fixed.
  EXPECT_EQ(core::json::dump_compact(empty.to_json()),
            R"({"method":"","url_template":"","request_headers":{},"body_template":"","expected_status":0,)"
            R"("response_shape":[],"arg_placeholders":[]})");
  EXPECT_EQ(NetworkFingerprint::from_json(empty.to_json()).value(), empty);
  NetworkFingerprint fp;
  // The headers sit in a sorted map, so they are written in name order whatever order they were
  // given in.
  fp.request_headers = {{"X-B", "1"}, {"Content-Type", "a"}};
  EXPECT_EQ(core::json::dump_compact(fp.to_json()["request_headers"]), R"({"Content-Type":"a","X-B":"1"})");
  Json extra = fp.to_json();
  // An unknown key is ignored on reading, whereas a missing one below fails the read even though
  // its value would have been just an empty list.
  extra["eighth"] = 1;
  EXPECT_EQ(NetworkFingerprint::from_json(extra).value(), fp);
  Json missing = fp.to_json();
  missing.erase("response_shape");
  EXPECT_FALSE(NetworkFingerprint::from_json(missing));
  Json big = fp.to_json();
  // 70000 is above 65535, the largest 16-bit value. The read must fail rather than wrap round to
  // 4464.
  big["expected_status"] = 70000;
  EXPECT_FALSE(NetworkFingerprint::from_json(big));
  // On an action: "network" is written as null without one, and a bad one fails the record.
  secretary::webapp::WebAppAction a;
  a.name = "send";
  EXPECT_TRUE(a.to_json()["network"].is_null());
  a.network = fp;
  // The action must come back equal, including the nested fingerprint.
  EXPECT_EQ(secretary::webapp::WebAppAction::from_json(a.to_json()).value(), a);
  Json stored = a.to_json();
  stored["network"] = missing;
  EXPECT_FALSE(secretary::webapp::WebAppAction::from_json(stored));
}

TEST(Records, LimitsNoiseAndSummary) {
  EXPECT_EQ(truncate(std::string(300000, 'x')).size(), kMaxBodyChars);
  // A body exactly at the limit is left whole.
  EXPECT_EQ(truncate(std::string(kMaxBodyChars, 'x')).size(), kMaxBodyChars);
  std::string persian;
  // This letter takes two bytes in UTF-8, so the string has about twice as many bytes as
  // characters. The limit counts characters, and a cut by bytes would keep only half of them.
  for (size_t i = 0; i < kMaxBodyChars + 5; ++i) persian += "\u0633";
  EXPECT_EQ(core::text::char_count(truncate(persian)), kMaxBodyChars);
  RecordList list;
  // One push more than the list holds: the 257th drops the oldest, u1, and the rest keep their
  // order.
  for (int i = 1; i <= 257; ++i) push_record(list, rec("GET", "u" + std::to_string(i), "", i));
  ASSERT_EQ(list.records.size(), 256u);
  EXPECT_EQ(list.records.front().url, "u2");
  EXPECT_EQ(list.records.back().url, "u257");
  // The samples cover a host in mixed case, two schemes that are not web requests, a telling path
  // on an otherwise neutral host, and a script address.
  for (const char* noisy : {"https://www.Google-Analytics.com/collect", "blob:https://a/1", "about:blank",
                            "https://x.io/beacon", "https://connect.facebook.net/en_US/fbevents.js"})
    EXPECT_TRUE(is_noise_url(noisy)) << noisy;
  EXPECT_FALSE(is_noise_url("https://web.app.example/api/send"));
  EXPECT_EQ(body_from_result(Json{{"body", "YWJj"}, {"base64Encoded", true}}), "abc");
  // Invalid base64 gives an empty body instead of an error. Without the flag, as in the next
  // check, the text is returned undecoded.
  EXPECT_EQ(body_from_result(Json{{"body", "!!"}, {"base64Encoded", true}}), "");
  EXPECT_EQ(body_from_result(Json{{"body", "YWJj"}}), "YWJj");
  // Only neighbouring repeats merge: the second "a" joins the first, but the fourth record gets
  // its own line because "b" stands between. The 404 is left out, and the last line has no newline
  // after it.
  EXPECT_EQ(summarize_network({rec("GET", "a", "", 1), rec("GET", "a", "", 2), rec("GET", "b", "", 3),
                               rec("GET", "a", "", 4), rec("GET", "c", "", 5, 404)}),
            "  GET a \u2192 200\n  GET b \u2192 200\n  GET a \u2192 200");
}

TEST(Session, PrimaryTokenTable) {
  struct Case {
    const char* material;
    std::optional<std::string> token;
  };
  // A blank token is passed over for the next name, and the value found is trimmed. The accepted
  // names depend on the level: "session" counts inside cookies but not at the top. A top-level jwt
  // wins over a cookie, and a number or an array yields nothing.
  for (const Case& c : std::vector<Case>{
           {R"({"token":"  ","access_token":" real "})", "real"},
           {R"({"cookies":{"session":"s1"}})", "s1"},
           {R"({"cookies":{"accessToken":"x"}})", std::nullopt},
           {R"({"session":"top"})", std::nullopt},
           {R"({"token":5})", std::nullopt},
           {R"({"jwt":"j","cookies":{"token":"c"}})", "j"},
           {R"([1])", std::nullopt},
       })
    EXPECT_EQ(adapter::primary_token(core::json::parse(c.material).value()), c.token) << c.material;
}

TEST(Session, CookieJarKeepsOnlyTheAllowedHttpsHosts) {
  std::vector<Json> cookies = {
      Json{{"name", "a"}, {"value", "1"}, {"domain", ".app.example"}},
      Json{{"name", "b"}, {"value", ""}, {"domain", "app.example"}},
      Json{{"name", "c"}, {"domain", "app.example"}},
      Json{{"name", "d"}, {"value", "4"}, {"domain", "example"}},
      Json{{"name", "e"}, {"value", "5"}, {"domain", "other.example"}},
      Json{{"name", "a"}, {"value", "later"}, {"domain", "app.example"}},
      Json{{"name", "f"}, {"value", "6"}, {"domain", "api.app.example"}},
  };
  // "a" matches despite its leading dot, and its later value replaces "1". "b" is empty and "c"
  // has no value, so both are skipped. "d" belongs to the parent domain and "e" to another host.
  // "f" is kept because its own origin is in the list.
  EXPECT_EQ(core::json::dump_compact(adapter::cookie_jar(cookies, {"https://app.example", "https://api.app.example"})),
            R"({"a":"later","f":"6"})");
}

TEST(Adapter, FlattenArgsAndRunIds) {
  // Strings are passed without quotes, and other values become their JSON text, so null turns into
  // the word "null". Document order is kept.
  auto pairs = adapter::flatten_args(core::json::parse(R"({"s":"t x","n":3,"b":true,"a":["q"],"z":null})").value());
  EXPECT_EQ(pairs, (ArgPairs{{"s", "t x"}, {"n", "3"}, {"b", "true"}, {"a", "[\"q\"]"}, {"z", "null"}}));
  EXPECT_TRUE(adapter::flatten_args(Json::array({1})).empty());
  EXPECT_TRUE(adapter::flatten_args(Json("x")).empty());
  const std::string prefix = "r" + std::to_string(::getpid());
  // The declarators are evaluated left to right, so a is drawn before b. Only the difference is
  // checked, since the counter belongs to the process and other tests may have advanced it.
  const std::string a = adapter::next_run_id(), b = adapter::next_run_id();
  ASSERT_TRUE(a.starts_with(prefix) && b.starts_with(prefix));
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST(Adapter, WrapperPieces) {
  const std::string w = adapter::wrap_adapter_with_run("return 1;", std::nullopt, "{}", "{}", "[]", "r1");
  EXPECT_TRUE(w.starts_with("(async () => {\nwindow.__tvRunId = 'r1';\n")) << w.substr(0, 80);
  EXPECT_NE(w.find("const tolvane = ((args, markers, origins) => {"), std::string::npos);
  EXPECT_EQ(w.find("__tvLibLoaded"), std::string::npos);
  // The adapter source runs in its own async function, so its return hands a value to __tvR
  // instead of leaving the wrapper. The newline after it keeps a trailing line comment from
  // swallowing the closing brackets.
  EXPECT_NE(w.find("const __tvR = await (async () => {\nreturn 1;\n})();\n"), std::string::npos);
  EXPECT_TRUE(w.ends_with("return JSON.stringify({ok:false, error:String((e && e.message) || e)}); })"));
  const std::string lib = adapter::wrap_adapter_with_run("x", std::string("window.tvlib = {};"), "{}", "{}", "[]", "r2");
  // The library loads again if either the flag or window.tvlib is missing, and is otherwise
  // skipped on a page that already has it.
  EXPECT_NE(lib.find("if(!window.__tvLibLoaded || !window.tvlib){ window.__tvLibLoaded = 1;\nwindow.tvlib = {};\n}\n"),
            std::string::npos);
}

TEST(Drain, OpReadings) {
  struct Case {
    const char* op;
    int32_t x, vk;
  };
  // Coordinates are cut toward zero, so -3.9 gives -3, and are clamped to the 32-bit range. The
  // key code is stricter: 13 is read, but 13.0 and "13" give 0. Missing or textual values give 0
  // as well.
  for (const Case& c : std::vector<Case>{{R"({"x":12.7,"vk":13})", 12, 13},
                                         {R"({"x":-3.9,"vk":13.0})", -3, 0},
                                         {R"({"vk":"13"})", 0, 0},
                                         {R"({"x":10000000000})", 2147483647, 0},
                                         {R"({"x":-10000000000})", -2147483647 - 1, 0},
                                         {R"({"x":"5"})", 0, 0}}) {
    const Json op = core::json::parse(c.op).value();
    EXPECT_EQ(adapter::op_coordinate(op, "x"), c.x) << c.op;
    EXPECT_EQ(adapter::op_vk(op), c.vk) << c.op;
  }
  // splice(0) empties the queue while returning it, so an operation is handed over once. An
  // unknown run answers gone, which the caller can tell from an empty queue.
  EXPECT_EQ(adapter::take_script("r9"),
            "(() => { const r = (window.__tvRuns||{})['r9']; if (!r) return JSON.stringify({gone:true}); return "
            "JSON.stringify({q: r.queue.splice(0), done: r.done === true}); })()");
  // The results object is created on first use, and a result for a run that no longer exists is
  // dropped silently.
  EXPECT_EQ(adapter::result_script("r9", "tvi1", Json{{"ok", true}}),
            "(() => { const r = (window.__tvRuns||{})['r9']; if (!r) return; r.results = r.results || {}; "
            "r.results[\"tvi1\"] = {\"ok\":true}; })()");
}

TEST(ApiTemplate, Origins) {
  EXPECT_EQ(adapter::template_origin("https://app.example/api/x?y"), "https://app.example");
  EXPECT_EQ(adapter::template_origin("http://127.0.0.1:8080/api"), "http://127.0.0.1:8080");
  EXPECT_EQ(adapter::template_origin("https://app.example@evil.example/x"), "https://app.example@evil.example");
  EXPECT_EQ(adapter::template_origin("/api/send"), "");
  EXPECT_EQ(adapter::template_origin("//evil.example/x"), "//evil.example/x");
}

TEST(Replay, ScriptShape) {
  HttpRequest req{"POST", "https://a/x", std::string("b"), {{"H", "v"}}};
  // The URL, header values and body are embedded as quoted literals, and the page's cookies go
  // along through credentials. A thrown fetch becomes status 0 with the error as its text, so the
  // caller gets JSON either way.
  EXPECT_EQ(replay_script(req),
            "(async()=>{try{const resp=await fetch(\"https://a/x\",{method:\"POST\",headers:{\"H\":\"v\"},body:\"b\","
            "credentials:'include'});const text=await resp.text();return "
            "JSON.stringify({status:resp.status,text:text.slice(0,262144)});}catch(e){return "
            "JSON.stringify({status:0,text:String(e)});}})()");
  req.body.reset();
  // An unset body must become undefined, not an empty string, because fetch rejects a GET that
  // carries a body.
  EXPECT_NE(replay_script(req).find("body:undefined,"), std::string::npos);
}

}  // namespace
