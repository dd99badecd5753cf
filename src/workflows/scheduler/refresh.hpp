// The scheduler's rebuild of its jobs from the published workflows. The job runner and its
// file are not part of this build yet: the call is made wherever the jobs must follow a
// change (publish, disable, delete, system-workflow sync) and does nothing until then, so
// nothing is scheduled from a published workflow yet.
#pragma once

#include <filesystem>

namespace workflows::scheduler {

void refresh(const std::filesystem::path& data_dir);

}  // namespace workflows::scheduler
