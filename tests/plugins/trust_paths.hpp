// Points OpenSSL's trust paths (the system roots the plugin runtime reads) somewhere else for
// the life of the object.
#pragma once

#include <cstdlib>
#include <filesystem>

struct TrustPaths {
  TrustPaths(const std::filesystem::path& file, const std::filesystem::path& dir) {
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
  ~TrustPaths() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  TrustPaths(const TrustPaths&) = delete;
  TrustPaths& operator=(const TrustPaths&) = delete;
};
