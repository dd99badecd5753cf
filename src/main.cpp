// The `tolvane` executable. Mode dispatch (desktop, web, cli, manager, stop, upgrade)
// arrives with the process shell; until then only version and help are answered.
#include <cstdio>
#include <cstring>

namespace {
const char* kVersion = "0.1.0";
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("tolvane %s\n", kVersion);
    return 0;
  }
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("Usage: tolvane [web | cli | manager | stop | upgrade] [flags]\n");
    return 0;
  }
  std::fprintf(stderr, "error: the process modes are not available in this build yet\n");
  return 1;
}
