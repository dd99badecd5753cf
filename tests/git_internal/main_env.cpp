/*
 * Before the tests run, libgit2 is started and its global, XDG, system and ProgramData
 * configuration searches are pointed at an empty temporary directory, so the host's git settings
 * cannot alter results.
 */
#include "../agent_core/support.hpp"

namespace agent_core_test {

namespace {
core::TempDir* g_empty_home = nullptr;
}

void NoGlobalConfig::SetUp() {
  git_libgit2_init();
  g_empty_home = new core::TempDir(std::move(core::TempDir::create("agent-core-home-").value()));
  for (auto level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM,
                     GIT_CONFIG_LEVEL_PROGRAMDATA})
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, g_empty_home->path().c_str());
}

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoGlobalConfig);

}  // namespace agent_core_test
