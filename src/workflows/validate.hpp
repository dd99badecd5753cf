// Whether a workflow document may be published: every problem as one English sentence, in
// the order the checks find them; an empty list means valid. Drafts are never validated.
#pragma once

#include <string>
#include <vector>

#include "workflows/document.hpp"

namespace workflows {

std::vector<std::string> validate(const Workflow& wf, const std::vector<std::string>& staff_names,
                                  const std::vector<std::string>& channel_ids);

}  // namespace workflows
