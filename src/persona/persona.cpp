#include "persona/persona.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/unicode.hpp"
#include "stores/companies.hpp"

namespace persona {

namespace fs = std::filesystem;

fs::path persona_path_for(const fs::path& data_dir, std::string_view company_id) {
  if (companies::normalize_company_id(company_id) == "default") return data_dir / "ai" / "persona.md";
  return data_dir / "ai" / ("persona-" + companies::sanitize_company_id(company_id) + ".md");
}

std::optional<std::string> current_for(const fs::path& data_dir, std::string_view company_id) {
  std::ifstream in(persona_path_for(data_dir, company_id), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!core::text::is_valid_utf8(text) || core::text::is_blank(text)) return std::nullopt;
  return text;
}

std::string persona_hint_for(const fs::path& data_dir, std::string_view company_id) {
  auto text = current_for(data_dir, company_id);
  if (!text) return "";
  return "\n\n=== USER PROFILE (long-term — always consider this) ===\n" +
         std::string(core::text::trim(*text)) + "\n===";
}

namespace {

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

}  // namespace

core::Status write_persona_for(const fs::path& data_dir, std::string_view company_id, std::string_view text) {
  const fs::path file = persona_path_for(data_dir, company_id);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);  // a real failure shows in the write below

  // <name>.md.tmp beside the profile.
  const fs::path tmp = with_suffix(file, ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return core::fail(std::strerror(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      int err = errno;
      out.close();
      fs::remove(tmp, ec);
      return core::fail(std::strerror(err ? err : EIO));
    }
  }

  // The backups move down only now that the new text is safely on disk; each step whose
  // source is missing is skipped.
  for (auto [from, to] : {std::pair{".2", ".3"}, std::pair{".1", ".2"}}) {
    fs::path src = with_suffix(file, from);
    if (fs::exists(src, ec)) fs::rename(src, with_suffix(file, to), ec);
  }
  if (fs::exists(file, ec)) {
    // A hard link keeps the current profile in place until the rename below replaces it,
    // so no reader ever finds the profile missing.
    fs::path first = with_suffix(file, ".1");
    fs::remove(first, ec);
    fs::create_hard_link(file, first, ec);
    if (ec) fs::copy_file(file, first, fs::copy_options::overwrite_existing, ec);
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    std::string msg = ec.message();
    fs::remove(tmp, ec);
    return core::fail(msg);
  }
  return {};
}

std::string persona_watermark_key(std::string_view company_id) {
  if (companies::normalize_company_id(company_id) == "default") return "__persona__";
  return "__persona__" + companies::sanitize_company_id(company_id);
}

}  // namespace persona
