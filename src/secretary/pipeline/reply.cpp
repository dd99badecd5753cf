/*
 * Cleans and repairs raw model replies, through the json_repair header where the build finds it
 * and through drive/text otherwise.
 */
#include "secretary/pipeline/reply.hpp"

#if __has_include("secretary/json_repair.hpp")
#include "secretary/json_repair.hpp"
#define TV_PIPELINE_HAS_REPAIR 1
#else
#include "secretary/drive/text.hpp"
#endif

namespace secretary::pipeline {

std::string strip_reply(std::string_view reply) {
#ifdef TV_PIPELINE_HAS_REPAIR
  return strip_json_fence(reply);
#else
  return drive::strip_json_fence(reply);
#endif
}

std::optional<Json> repair_reply(const std::string& stripped) {
#ifdef TV_PIPELINE_HAS_REPAIR
  return repair_truncated_json(stripped);
#else
  (void)stripped;
  // Without the repair header, callers get the same empty result for every reply.
  return std::nullopt;
#endif
}

}  // namespace secretary::pipeline
