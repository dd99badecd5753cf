// Cryptographically strong random bytes and the identifiers built from them.
#pragma once

#include <cstdint>
#include <string>

namespace core {

// `n` random bytes from the operating system (getrandom), never a seeded generator.
std::string random_bytes(size_t n);
uint64_t random_u64();
// Lower-case hexadecimal of `n` random bytes (2n characters).
std::string random_hex(size_t n);
// A version-4 UUID in its 36-character form.
std::string uuid_v4();

std::string to_hex(std::string_view bytes);

}  // namespace core
