#include "workflows/waits.hpp"

namespace workflows::waits {

void clear_for_workflow(const std::filesystem::path&, const std::string&) {}

}  // namespace workflows::waits
