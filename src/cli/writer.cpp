/*
 * Each call wraps the C stream in a short-lived FileWriter and flushes before returning, so
 * messages to the two streams are handed on in call order.
 */
#include "cli/writer.hpp"

namespace cli {

void err(std::string_view text) {
  FileWriter w(stderr);
  w.write(text);
  w.flush();
}

void out(std::string_view text) {
  FileWriter w(stdout);
  w.write(text);
  w.flush();
}

}  // namespace cli
