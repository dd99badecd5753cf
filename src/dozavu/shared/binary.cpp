#include "dozavu/shared/binary.hpp"

#include <gsf/gsf.h>

#include <mutex>
#include <unordered_set>

namespace dozavu::shared::binary {

namespace {
constexpr uint64_t kStreamCap = 134'217'728;

void init_gsf() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}
}  // namespace

bool has_ole_signature(std::string_view b) {
  return b.size() >= ole_signature_size && b.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
}

struct OleFile::Impl {
  GsfInput* input = nullptr;
  GsfInfile* root = nullptr;
  ~Impl() {
    if (root) g_object_unref(root);
    if (input) g_object_unref(input);
  }
};

OleFile::OleFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OleFile::OleFile(OleFile&&) noexcept = default;
OleFile& OleFile::operator=(OleFile&&) noexcept = default;
OleFile::~OleFile() = default;

std::optional<OleFile> OleFile::open(std::string_view bytes, std::string* reason) {
  init_gsf();
  auto impl = std::make_unique<Impl>();
  impl->input = gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), FALSE);
  if (!impl->input) {
    if (reason) *reason = "cannot read the input";
    return std::nullopt;
  }
  GError* err = nullptr;
  impl->root = gsf_infile_msole_new(impl->input, &err);
  if (!impl->root) {
    if (reason) *reason = err && err->message ? err->message : "not a compound file";
    if (err) g_error_free(err);
    return std::nullopt;
  }
  return OleFile(std::move(impl));
}

// The reader lists each child once even when a damaged directory loops; names already seen
// are skipped so a cycle cannot make the walk revisit entries.
std::vector<std::string> OleFile::root_entries() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  int n = gsf_infile_num_children(impl_->root);
  for (int k = 0; k < n; ++k) {
    const char* name = gsf_infile_name_by_index(impl_->root, k);
    if (name && seen.insert(name).second) out.emplace_back(name);
  }
  return out;
}

bool OleFile::has_stream(std::string_view name) const {
  std::string n(name);
  GsfInput* child = gsf_infile_child_by_name(impl_->root, n.c_str());
  if (!child) return false;
  g_object_unref(child);
  return true;
}

Result<std::string> read_ole_stream(OleFile& file, std::string_view name) {
  std::string n(name);
  GsfInput* child = gsf_infile_child_by_name(file.impl_->root, n.c_str());
  if (!child) return ConvertError::missing_part(n);
  std::string out;
  gsf_off_t size = gsf_input_size(child);
  uint64_t want = std::min<uint64_t>(size < 0 ? 0 : static_cast<uint64_t>(size), kStreamCap + 1);
  out.resize(want);
  bool ok = want == 0 || gsf_input_read(child, want, reinterpret_cast<guint8*>(out.data())) != nullptr;
  g_object_unref(child);
  if (!ok) return ConvertError::malformed_part(n, "unreadable stream: short read");
  if (out.size() > kStreamCap) return ConvertError::resource_limit("max_entry_bytes", n + " stream exceeds the read cap");
  return out;
}

}  // namespace dozavu::shared::binary
