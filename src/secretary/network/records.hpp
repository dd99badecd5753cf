// What a network capture records of the page's own requests (Pending while in flight,
// NetworkRecord once finished), the noise filter, the short listing for the training prompt
// and the distillation of the request that carried an action into a NetworkFingerprint.
// Everything here is pure computation on records and JSON values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "secretary/network/fingerprint.hpp"

namespace secretary::network {

inline constexpr size_t kMaxRecords = 256;
inline constexpr size_t kMaxBodyChars = 262144;

struct NetworkRecord {
  std::string request_id;
  std::string method;
  std::string url;
  std::string request_body;
  std::string response_body;
  std::string resource_type;
  std::map<std::string, std::string> request_headers;
  std::map<std::string, std::string> response_headers;
  double started = 0;
  double finished = 0;
  uint16_t status = 0;
};

struct Pending {
  std::string request_id;
  std::string method;
  std::string url;
  std::string request_body;
  std::string response_body;
  std::string resource_type;
  std::optional<std::string> session_id;
  std::map<std::string, std::string> request_headers;
  std::map<std::string, std::string> response_headers;
  double started = 0;
  double finished = 0;
  uint16_t status = 0;
  bool has_post_data = false;

  // The record with both bodies cut to kMaxBodyChars characters.
  NetworkRecord finalize() &&;
};

// The capture's list, shared between its listener and finish.
struct RecordList {
  std::mutex mu;
  std::vector<NetworkRecord> records;
};

// A "Network.requestWillBeSent" event's (request id, Pending); none without a text
// requestId or a request object.
std::optional<std::pair<std::string, Pending>> request_from_params(const Json& params,
                                                                  const std::optional<std::string>& session_id);
// The member `key` of `v` as a sorted map of texts (a value that is no text becomes "").
std::map<std::string, std::string> object_of(const Json& v, const std::string& key);
// The body of a "Network.getResponseBody" result: base64 decoded when so marked (invalid
// UTF-8 replaced; "" when it does not decode).
std::string body_from_result(const std::optional<Json>& result);
// The first kMaxBodyChars characters.
std::string truncate(std::string text);
// Appends, dropping the oldest record first when the list holds kMaxRecords.
void push_record(RecordList& list, NetworkRecord record);
// Tracking, analytics and in-page URLs that never carry an action.
bool is_noise_url(const std::string& url);
// Orders by `started`, oldest first, keeping the order of equal times.
void sort_by_started(std::vector<NetworkRecord>& records);

// Up to 12 lines "  METHOD URL → STATUS" of the successful API calls, neighbours deduplicated.
std::string summarize_network(const std::vector<NetworkRecord>& records);

// Replaces every JSON string equal to an argument value (at least 2 bytes) by its slot.
void substitute_in_value(Json& value, const ArgPairs& pairs, std::vector<std::string>& slots);

// The request that carried the action, with its argument values as slots; none when no
// request can serve or none holds an argument value.
std::optional<NetworkFingerprint> distill_fingerprint(const std::vector<NetworkRecord>& records,
                                                      const ArgPairs& pairs);

}  // namespace secretary::network
