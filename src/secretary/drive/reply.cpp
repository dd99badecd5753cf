/*
 * Turns the model's raw reply into a typed step and carries that step out on the page.
 * parse_drive_response strips the fence, parses strictly and reads the value through the field
 * tables, giving nothing at the first stage that fails; execute_action then picks the browser call
 * by the action's kind. Reading and writing share the same tables, so a field changed there
 * changes in both directions.
 */
#include "secretary/drive/reply.hpp"

#include "core/record.hpp"
#include "secretary/drive/text.hpp"
#include "staff/positional.hpp"

namespace secretary::drive {

namespace {

using core::record::field;

// The quoted names are the JSON keys the system prompt shows the model, so a rename here has to be
// made there too.
constexpr auto kAction = core::record::table<DriveAction>("DriveAction", field<&DriveAction::kind>("kind"),
                                                          field<&DriveAction::target>("target"),
                                                          field<&DriveAction::value>("value"));
constexpr auto kResponse = core::record::table<DriveResponse>("DriveResponse", field<&DriveResponse::done>("done"),
                                                              field<&DriveResponse::note>("note"),
                                                              field<&DriveResponse::action>("action"));

}  // namespace

core::Result<DriveAction> DriveAction::from_json(const core::json::Json& v) {
  return staff::read_object_or_array(kAction, v, 0);
}

core::json::Json DriveAction::to_json() const { return kAction.write(*this); }
core::json::Json DriveResponse::to_json() const { return kResponse.write(*this); }

core::Result<DriveResponse> DriveResponse::from_json(const core::json::Json& v) {
  return staff::read_object_or_array(kResponse, v, 3);
}

std::optional<DriveResponse> parse_drive_response(std::string_view reply) {
  auto v = core::json::parse_strict(strip_json_fence(reply));
  if (!v) return std::nullopt;
  auto r = DriveResponse::from_json(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<uint64_t> upload_index(std::string_view target) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!target.empty() && !digit(target.front())) target.remove_prefix(1);
  while (!target.empty() && !digit(target.back())) target.remove_suffix(1);
  // Any 19 digits fit in 64 bits, while 20 could pass the maximum of 18446744073709551615, so the
  // loop below cannot overflow.
  if (target.empty() || target.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : target) {
    // Only the ends were stripped: "[12]" gives 12, but "1-2" stops here instead of being read as
    // 12.
    if (!digit(c)) return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

core::Result<std::string> execute_action(cdp::CdpBackend& backend, const DriveAction& a) {
  if (a.kind == "fill") return backend.fill(a.target, a.value);
  if (a.kind == "type") return backend.type_text(a.target, a.value);
  if (a.kind == "click") return backend.click(a.target);
  if (a.kind == "press") return backend.press(a.value);
  // Other kinds are refused here, before the page is touched; from this point on the action is an
  // upload.
  if (a.kind != "upload") return core::fail("unknown action kind '" + a.kind + "'");
  auto index = upload_index(a.target);
  if (!index) return core::fail("upload needs a target element index");
  auto node = backend.element_at(*index);
  if (!node) return core::fail("no element at index [" + std::to_string(*index) + "]");
  if (auto r = backend.session()->upload_file(node, {a.value}); !r) return core::fail("upload failed: " + r.error().message);
  // Reached only after a successful upload, which can change the page, so DOM data cached before
  // it may be stale.
  backend.session()->invalidate_dom_cache();
  return "uploaded " + a.value;
}

}  // namespace secretary::drive
