/*
 * Gives the upload tests a locally computed digest, 64 characters for 32 bytes, to compare with
 * the server's sha256sum.
 */
#include "ssh_fixture.hpp"

#include <openssl/sha.h>

#include "core/random.hpp"

namespace testing_support {

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace testing_support
