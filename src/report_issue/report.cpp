/*
 * Turns an uploaded issue form into a request to the online service or a folder on disk.
 * report_issue drives it: parse_report sorts the parts into fields and attachments or yields a
 * refusal, the session's captured events join the attachments, and the stored login token picks
 * the destination. forward_to_web copies what it sends, because on failure it hands the same
 * fields and files to save_locally. Both destinations walk the table built by slots, so they
 * handle the same attachments in the same order.
 */
#include "report_issue/report.hpp"

#include <ctime>
#include <iostream>
#include <system_error>

#include "auth_tolvane/auth.hpp"
#include "auth_tolvane/maker.hpp"
#include "core/http_status.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"
#include "events/stream_capture.hpp"
#include "net/http.hpp"
#include "stores/json_files.hpp"

namespace report_issue {

namespace fs = std::filesystem;

namespace {

Answer refuse(int status, const std::string& error) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = error;
  return {status, body};
}

// The charset parameter of a content type, lower-cased ("" when it names none).
std::string charset_of(const std::string& content_type) {
  std::string lower = core::text::ascii_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return "";
  // The 8 skips "charset=" itself. For `text/plain; charset="ISO-8859-1"; format=flowed` the value
  // is cut at the next semicolon, trimmed, then stripped of its quotes, giving iso-8859-1.
  // Trimming comes first because the quote test looks only at the outermost characters.
  std::string v = lower.substr(at + 8);
  if (auto semi = v.find(';'); semi != std::string::npos) v = v.substr(0, semi);
  v = std::string(core::text::trim(v));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// A text part's text: Latin-1 mapped to its code points, anything else read as UTF-8 with
// undecodable bytes replaced.
std::string decode_text(const Part& p) {
  std::string cs = charset_of(p.content_type);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "windows-1252") {
    std::string out;
    // Reading through unsigned char keeps bytes above 0x7F positive: 0xE9 becomes code point
    // U+00E9, which takes two bytes in UTF-8.
    for (unsigned char c : p.content) core::text::append_utf8(out, c);
    return out;
  }
  return core::text::is_valid_utf8(p.content) ? p.content : core::text::repair_utf8(p.content);
}

// UTC keeps the folder names in time order whatever the machine's time zone. The result has 15
// characters, well inside the buffer.
std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The modulus is 62, not the array size of 63, so the terminating NUL is never drawn. Six
// characters give about 56.8 billion words.
std::string random_word() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i) out += kChars[core::random_u64() % 62];
  return out;
}

// One attachment's row: where its optional lives, its form part name and content type when
// forwarded, and its file name and report.json key when saved locally.
struct Slot {
  const std::optional<Attachment>* file;
  const char* part;
  const char* content_type;
  const char* local_name;
  const char* key;
};

// The rows point into `f`, so it must outlive the returned vector. A new kind of attachment needs
// a row here and a branch in parse_report.
std::vector<Slot> slots(const ReportFiles& f) {
  return {{&f.stream, "stream", "application/jsonl", "stream.jsonl", "stream_file"},
          {&f.rendered, "rendered", "text/html", "rendered.html", "rendered_file"},
          {&f.backend_stream, "backend_stream", "application/jsonl", "backend-stream.jsonl", "backend_stream_file"}};
}

}  // namespace

std::string field(const Json& value, const std::string& key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  // The type test comes before get, so a null or a number under the key reads as "" instead of
  // raising a type error.
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::variant<Parsed, Answer> parse_report(const std::vector<Part>& parts, const std::optional<std::string>& form_error) {
  Parsed out;
  for (const Part& p : parts) {
    if (p.name.empty()) continue;
    // The file name alone decides the kind: a part called "stream" without one becomes an ordinary
    // text field.
    if (p.filename.empty()) {
      std::string text = decode_text(p);
      // The limit applies to the decoded text, and exactly 200,000 bytes still pass. A Latin-1
      // part of 150,000 accented letters grows to 300,000 bytes and is refused.
      if (text.size() > kMaxTextBytes) return refuse(413, "field '" + p.name + "' too large");
      out.fields[p.name] = std::move(text);
      continue;
    }
    if (p.content.size() > kMaxFileBytes)
      return refuse(413, "part '" + p.name + "' too large (" + std::to_string(p.content.size()) + " bytes)");
    // A repeated part name replaces the earlier attachment. A file part with another name is held
    // to the size limit and then dropped.
    Attachment a{p.filename, p.content};
    if (p.name == "stream") out.files.stream = std::move(a);
    else if (p.name == "rendered") out.files.rendered = std::move(a);
    else if (p.name == "backend_stream") out.files.backend_stream = std::move(a);
  }
  // The reader stops at a part it cannot finish; the parts before it were checked above so
  // a too-large part is named even when the body also broke off.
  if (form_error) return refuse(400, "bad multipart: " + *form_error);
  return out;
}

Answer save_locally(const fs::path& data_dir, const Json& fields, const ReportFiles& files) {
  const std::string stamp = utc_stamp();
  const fs::path reports = data_dir / "reports";
  std::error_code ec;
  fs::create_directories(reports, ec);
  fs::path folder;
  // A fresh folder each time: two reports in the same second differ in the random part,
  // and a name already taken is drawn again.
  for (int tries = 0; tries < 16; ++tries) {
    folder = reports / ("report-" + stamp + "-" + random_word());
    ec.clear();
    // create_directory returns false without an error when the directory already exists; only that
    // case clears `folder` and draws again. A real error ends the loop at once, and it also covers
    // a failure to create the parent above.
    if (fs::create_directory(folder, ec)) break;
    if (ec) break;
    folder.clear();
  }
  // An empty `folder` here means all 16 draws were taken; otherwise `ec` tells why creation
  // failed.
  if (folder.empty() || ec) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = "cannot create report dir: " + (ec ? ec.message() : std::string("name already taken"));
    body["queued"] = false;
    return {500, body};
  }
  Json record = fields;
  for (const Slot& s : slots(files)) {
    if (!*s.file) continue;
    // The name on disk comes from the table, so the uploaded file name never becomes part of the
    // path.
    stores::atomic_write_text(folder / s.local_name, (*s.file)->bytes);
    record[s.key] = s.local_name;
  }
  // These keys are set after the form's fields are copied, so they override fields of the same
  // name.
  record["saved_at"] = stamp;
  record["saved_dir"] = core::text::repair_utf8(folder.string());
  stores::atomic_write_text(folder / "report.json", record.dump(2));
  Json body = Json::object();
  body["ok"] = true;
  body["queued"] = true;
  body["message"] = "Not logged in to TolVane \u2014 report saved locally.";
  body["saved_dir"] = record["saved_dir"];
  return {200, body};
}

Answer forward_to_web(const fs::path& data_dir, const std::string& token, const Json& fields,
                      const ReportFiles& files) {
  std::vector<net::FormField> form;
  for (const auto& [name, value] : fields.items()) {
    // Values that are empty or not strings are left out of the form.
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    if (!text.empty()) form.push_back({name, std::nullopt, std::nullopt, std::move(text)});
  }
  for (const Slot& s : slots(files))
    if (*s.file) form.push_back({s.part, (*s.file)->filename, std::string(s.content_type), (*s.file)->bytes});
  auto encoded = net::multipart_body(form);
  net::Request req;
  req.method = "POST";
  req.url = auth_tolvane::maker_api_base() + "/api/reports/";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", encoded.content_type}};
  req.body = std::move(encoded.body);
  req.timeout = kForwardTimeout;
  auto res = net::perform(req);
  if (!res.ok()) {
    std::cerr << "[reports] forward failed (" << res.error().innermost() << "); saving locally instead" << std::endl;
    return save_locally(data_dir, fields, files);
  }
  const auto& r = res.value();
  // Any status outside 200 to 299 counts as a failure, so a redirect that arrives here also ends
  // in a local save.
  if (r.status < 200 || r.status > 299) {
    std::string reason(core::http_status::reason_phrase(r.status));
    std::string excerpt = r.body;
    size_t i = 0, chars = 0;
    while (i < excerpt.size() && chars < 300) {
      core::text::next_code_point(excerpt, i);
      ++chars;
    }
    // `i` is a byte offset that moved one whole character at a time, so the cut does not split a
    // character: 300 two-byte letters keep 600 bytes. The minimum guards against a last step
    // beyond the end, where resize would pad the text.
    excerpt.resize(std::min(i, excerpt.size()));
    std::cerr << "[reports] server http " << r.status << (reason.empty() ? "" : " ") << reason << " ("
              << core::text::repair_utf8(excerpt) << "); saving locally instead" << std::endl;
    return save_locally(data_dir, fields, files);
  }
  Json body = Json::object();
  body["ok"] = true;
  body["queued"] = false;
  auto parsed = core::json::parse(r.body);
  // A reply that is not JSON is still a success and is passed on as a plain string.
  body["result"] = parsed.ok() ? *parsed : Json(core::text::repair_utf8(r.body));
  return {200, body};
}

Answer report_issue(const fs::path& data_dir, const std::vector<Part>& parts,
                    const std::optional<std::string>& form_error) {
  auto parsed = parse_report(parts, form_error);
  if (auto* refused = std::get_if<Answer>(&parsed)) return *refused;
  Parsed& report = std::get<Parsed>(parsed);
  if (core::text::trim(field(report.fields, "subject")).size() < 3)
    return refuse(400, "subject is required (min 3 chars)");
  if (std::string sid = field(report.fields, "session_id"); !sid.empty()) {
    // A capture with content replaces an uploaded backend_stream; a blank one leaves the upload in
    // place.
    std::string captured = stream_capture::read_session(data_dir, sid);
    if (!core::text::trim(captured).empty())
      report.files.backend_stream = Attachment{"backend-stream-" + sid + ".jsonl", std::move(captured)};
  }
  auto auth = auth_tolvane::load_auth(data_dir);
  if (!auth.api_token.empty()) return forward_to_web(data_dir, auth.api_token, report.fields, report.files);
  return save_locally(data_dir, report.fields, report.files);
}

}  // namespace report_issue
