// The logging facade: a level, a target naming the module ("dozavu::formats::csv") and an
// English text. Libraries only write through it; the host decides whether anything is
// printed by installing a sink. Without a sink every message is dropped.
#pragma once

#include <functional>
#include <string_view>

namespace core::log {

enum class Level { Error, Warn, Info, Debug };

using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// Replaces the process-wide sink (an empty function removes it). Returns the previous one.
Sink set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view text);
inline void warn(std::string_view target, std::string_view text) { write(Level::Warn, target, text); }
inline void debug(std::string_view target, std::string_view text) { write(Level::Debug, target, text); }

}  // namespace core::log
