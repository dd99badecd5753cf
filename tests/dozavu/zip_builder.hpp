// Builds ZIP packages and OLE compound files in memory for the package tests, with libzip and
// libgsf, and patches size fields to make lying archives.
#pragma once

#include <gsf/gsf.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fixture {

struct Entry {
  std::string name;
  std::string data;
  bool encrypt = false;
};

// Entries are added with the given data; `shared` lets many entries point at one buffer.
inline std::string make_zip(const std::vector<Entry>& entries, const std::string* shared = nullptr,
                            size_t shared_copies = 0) {
  static int counter = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("dozavu-zip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return {};
  auto add = [&](const std::string& name, const char* data, size_t len, bool encrypt) {
    zip_source_t* src = zip_source_buffer(za, data, len, 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (encrypt) zip_file_set_encryption(za, idx, ZIP_EM_AES_256, "secret");
  };
  for (auto& e : entries) add(e.name, e.data.data(), e.data.size(), e.encrypt);
  for (size_t k = 0; k < shared_copies; ++k) add("big" + std::to_string(k) + ".bin", shared->data(), shared->size(), false);
  zip_close(za);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// Rewrites the declared uncompressed size of `name` in its local header and central record.
inline void set_declared_size(std::string& zip, const std::string& name, uint32_t size) {
  auto patch = [&](std::string_view sig, size_t name_len_at, size_t name_at, size_t size_at) {
    for (size_t p = zip.find(sig); p != std::string::npos; p = zip.find(sig, p + 1)) {
      uint16_t len;
      std::memcpy(&len, zip.data() + p + name_len_at, 2);
      if (zip.compare(p + name_at, len, name) == 0 && len == name.size()) std::memcpy(zip.data() + p + size_at, &size, 4);
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 26, 30, 22);
  patch(std::string_view("PK\x01\x02", 4), 28, 46, 24);
}

inline std::string make_ole(const std::vector<std::pair<std::string, std::string>>& streams) {
  gsf_init();
  GsfOutput* mem = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(mem);
  for (auto& [name, data] : streams) {
    GsfOutput* child = gsf_outfile_new_child(ole, name.c_str(), FALSE);
    gsf_output_write(child, data.size(), reinterpret_cast<const guint8*>(data.data()));
    gsf_output_close(child);
    g_object_unref(child);
  }
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem));
  std::string out(reinterpret_cast<const char*>(bytes), gsf_output_size(mem));
  g_object_unref(mem);
  return out;
}

}  // namespace fixture
