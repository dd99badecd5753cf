// The kernel's confinement of the commands an agent runs under the confirm and deny
// policies. Text rules cannot see into a program (a path inside `python3 -c` code, a script
// the agent wrote), so the child itself is confined: it may read and write its working folder
// and a private temporary folder (TMPDIR, removed with the run), read and run the system's
// program and library folders and the few files under /etc that programs need, and nothing
// else. Landlock does it in the child between fork and exec; where Landlock is missing,
// bubblewrap builds the same view; where neither works the run goes unconfined and says so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "core/tempfile.hpp"

namespace tools::sandbox {

enum class Kind { Landlock, Bubblewrap, None };

// The best confinement this machine offers (probed once).
Kind available();
// Whether bubblewrap starts a program in a confined view here (probed once).
bool bubblewrap_works();

// What the confined view holds besides the working and temporary folders.
struct View {
  std::vector<std::filesystem::path> read_exec;  // folders: read and run
  std::vector<std::filesystem::path> read;       // files and folders: read only
  std::vector<std::filesystem::path> devices;    // device files: read and write
};
// The system part of the view, as found on this machine (missing entries left out).
const View& system_view();

// One run's confinement: the private temporary folder and what the child needs to confine
// itself. Removing it removes the temporary folder.
class Confinement {
 public:
  // Confines to `workdir` with `kind`; `hidden` are places inside `workdir` the child must
  // not reach (only bubblewrap can hide them; Landlock refuses such a view); `granted` are
  // places outside it that the user allowed this command to touch (read and write).
  static core::Result<Confinement> prepare(const std::filesystem::path& workdir, Kind kind,
                                           const std::vector<std::filesystem::path>& hidden = {},
                                           const std::vector<std::filesystem::path>& granted = {});
  Confinement(Confinement&&) noexcept;
  Confinement& operator=(Confinement&&) noexcept;
  Confinement(const Confinement&) = delete;
  ~Confinement();

  Kind kind() const { return kind_; }
  const std::filesystem::path& tmpdir() const { return tmp_->path(); }
  // Puts the confinement on a child's start: TMPDIR (and TMP, TEMP) set to the private
  // folder, and the Landlock ruleset or the bubblewrap command in front of the program.
  void apply(core::process::Options& opts) const;

 private:
  Confinement() = default;
  Kind kind_ = Kind::None;
  std::optional<core::TempDir> tmp_;
  int ruleset_ = -1;
  std::vector<std::string> wrapper_;  // bubblewrap and its arguments
};

// The first observation of an unconfined run under confirm or deny.
inline constexpr const char* kUnconfinedNote =
    "Note: commands are not sandboxed on this machine (neither Landlock nor bubblewrap works); only the guard's "
    "text rules stand between them and the rest of the system.";

}  // namespace tools::sandbox
