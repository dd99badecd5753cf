/*
 * Turns libgit2's error state and object ids into plain strings and back, with one fixed id built
 * once and shared.
 */
#include "agent_core/git.hpp"

#include <mutex>

namespace agent_core::git {

std::string last_error() {
  const git_error* e = git_error_last();
  if (e && e->message) return e->message;
  return "unknown git error";
}

std::string hex(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return std::string(buf);
}

bool parse_full_hex(std::string_view text, git_oid& out) {
  // The length is checked first because the library call alone would also accept a shorter prefix
  // of an id.
  if (text.size() != GIT_OID_HEXSZ) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return git_oid_fromstrn(&out, text.data(), text.size()) == 0;
}

const git_oid& empty_tree_oid() {
  static const git_oid id = [] {
    git_oid o;
    git_oid_fromstr(&o, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    return o;
  }();
  return id;
}

}  // namespace agent_core::git
