/*
 * Loads a shared library from the executable's folder, checks that it comes from the same build
 * and runs the desktop through its entry table. run_desktop gets the table from desktop_module,
 * which calls load once and keeps the outcome, good or bad, for the whole process. The match rests
 * on the executable's own GNU build id, read from its program headers in memory and compared with
 * the stamp in the table. A failed load ends as one sentence for the user, worked out from the
 * loader's message.
 */
#include "app/desktop_module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "manager_process/paths.hpp"

namespace app {

namespace {

constexpr const char* kCannotStart = "tolvane: cannot start the desktop app: ";

std::string cannot_start(std::string_view why) {
  std::string text = kCannotStart;
  text += why;
  return text;
}

std::string other_build(const std::string& module) {
  return cannot_start("its module " + module + " comes from another build than this executable (install the two together).");
}

// The libraries the module links and the larger ones they pull in, by Debian package.
struct PackageOf {
  std::string_view soname;
  std::string_view package;
};
// Looked up by the whole soname, version included. Several sonames may share a package, as
// libgtk-3.so.0 and libgdk-3.so.0 do.
constexpr PackageOf kPackages[] = {
    {"libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1-0"},
    {"libjavascriptcoregtk-4.1.so.0", "libjavascriptcoregtk-4.1-0"},
    {"libsoup-3.0.so.0", "libsoup-3.0-0"},
    {"libgtk-3.so.0", "libgtk-3-0"},
    {"libgdk-3.so.0", "libgtk-3-0"},
    {"libgdk_pixbuf-2.0.so.0", "libgdk-pixbuf-2.0-0"},
    {"libpango-1.0.so.0", "libpango-1.0-0"},
    {"libpangocairo-1.0.so.0", "libpangocairo-1.0-0"},
    {"libharfbuzz.so.0", "libharfbuzz0b"},
    {"libatk-1.0.so.0", "libatk1.0-0"},
    {"libcairo.so.2", "libcairo2"},
    {"libcairo-gobject.so.2", "libcairo-gobject2"},
    {"libgio-2.0.so.0", "libglib2.0-0"},
    {"libgobject-2.0.so.0", "libglib2.0-0"},
    {"libglib-2.0.so.0", "libglib2.0-0"},
    {"libgmodule-2.0.so.0", "libglib2.0-0"},
};

int collect_build_id(dl_phdr_info* info, size_t, void* out) {
  // The first object reported is the executable itself.
  auto* id = static_cast<std::string*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // Segment addresses are relative to where the object was loaded, so the load base is added.
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const unsigned char* name = p + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to a multiple of 4 bytes: a size of 4 stays 4, a size
      // of 5 takes 8.
      const unsigned char* desc = name + ((n->n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((n->n_descsz + 3) & ~3u);
      // A note that would run past its segment ends the walk before its name or descriptor is
      // read.
      if (next > end) break;
      // The name size of 4 counts the zero byte that ends "GNU".
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned k = 0; k < n->n_descsz; ++k) {
          id->push_back(kHex[desc[k] >> 4]);
          id->push_back(kHex[desc[k] & 15]);
        }
        return 1;
      }
      p = next;
    }
  }
  // Nonzero stops dl_iterate_phdr even when no id was found; going on would pick up the id of a
  // loaded library instead. The string then stays empty.
  return 1;
}

core::Result<const desktop::ModuleEntry*> load() {
  auto exe = manager_process::current_exe();
  if (!exe) return core::fail(cannot_start("the folder of the executable is unknown (/proc/self/exe cannot be read)."));
  // With a folder in the path, dlopen opens that very file and does not search the library
  // folders.
  std::string path = (exe->parent_path() / desktop::kModuleFile).string();
  // Every symbol is bound now, so a module that needs what this executable lacks fails here,
  // before any of its code runs; the loader's message tells a missing module from a missing
  // library by the file it names.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    return core::fail(explain_load_failure(path, e ? e : ""));
  }
  using EntryFn = const desktop::ModuleEntry* (*)();
  auto fn = reinterpret_cast<EntryFn>(::dlsym(handle, desktop::kModuleEntrySymbol));
  if (!fn) return core::fail(cannot_start(path + " is not a TolVane desktop module."));
  const desktop::ModuleEntry* entry = fn();
  std::string own = own_build_id();
  // The null tests come before the comparison, which reads the stamp as a C string. An executable
  // without a build id refuses every module, since nothing could then prove a match.
  if (!entry || !entry->build_stamp || own.empty() || own != entry->build_stamp) {
    // The module stays loaded but unused: unloading a library whose initialisers ran against
    // another build is no safer than leaving it.
    return core::fail(other_build(path));
  }
  // The table lies in the module's memory and stays valid because the handle is not closed.
  return entry;
}

}  // namespace

std::string_view debian_package_for(std::string_view soname) {
  for (const auto& p : kPackages) {
    if (p.soname == soname) return p.package;
  }
  return {};
}

std::string explain_load_failure(const std::string& module, const std::string& dl_error) {
  static constexpr std::string_view kNoFile = ": cannot open shared object file: No such file or directory";
  if (auto at = dl_error.find(kNoFile); at != std::string::npos) {
    // The loader puts the file's name before this phrase. If it equals the path given to dlopen,
    // the module itself is missing; otherwise it is a library the module needs.
    std::string file = dl_error.substr(0, at);
    if (file == module) {
      return cannot_start("its module " + module + " is missing (it belongs beside the tolvane executable).");
    }
    // The table holds bare sonames, so a folder is stripped first. "libgtk-3.so.0: cannot open
    // shared object file: No such file or directory" leads to the package libgtk-3-0.
    std::string soname = std::filesystem::path(file).filename().string();
    std::string_view package = debian_package_for(soname);
    if (!package.empty()) {
      return cannot_start("the library " + soname + " is missing (install the Debian package " + std::string(package) + ").");
    }
    return cannot_start("the library " + soname + " that its module needs is missing.");
  }
  // The executable no longer defines what the module was linked against.
  if (dl_error.find("undefined symbol") != std::string::npos) return other_build(module);
  return cannot_start("its module " + module + " cannot be loaded (" + dl_error + ").");
}

std::string own_build_id() {
  std::string id;
  ::dl_iterate_phdr(collect_build_id, &id);
  return id;
}

core::Result<const desktop::ModuleEntry*> desktop_module() {
  static std::once_flag once;
  static core::Result<const desktop::ModuleEntry*> loaded = core::fail("");
  // Threads that arrive during the first load wait for it, so the empty error above is replaced
  // before anyone reads it. A failure is kept as well: a module installed later is picked up by
  // the next process.
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

int run_desktop(const std::vector<std::string>& args) {
  auto module = desktop_module();
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().message.c_str());
    return 1;
  }
  return (*module)->run(args);
}

}  // namespace app
