#include "workflows/scheduler/refresh.hpp"

namespace workflows::scheduler {

void refresh(const std::filesystem::path&) {}

}  // namespace workflows::scheduler
