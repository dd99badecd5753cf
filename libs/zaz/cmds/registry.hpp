// The per-tool reducers in the form the engine's filter_output chooses from.
#pragma once

#include "zaz/entry.hpp"

namespace zaz::cmds {

engine::OutputReducers output_reducers();

}  // namespace zaz::cmds
