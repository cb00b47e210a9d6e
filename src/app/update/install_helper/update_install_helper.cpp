// A stand-in for the program in the install tests. Started as
// `update_install_helper REPORT ENDPOINT CA_FILE KEY [more...]`, it installs
// the update that ENDPOINT offers over its own file, the way the program's
// command does: it ends with exit code 0 once the new program runs, or with
// 1 and the failure on stderr.
#include <cstdio>
#include <cstdlib>

#include "src/app/update/install.h"

int main(int argc, char** argv) {
  using namespace tarnwick_app::update;
  if (argc < 5) return 2;
  UpdateSettings settings;
  settings.endpoint = argv[2];
  settings.ca_file = argv[3];
  settings.public_key = argv[4];
  auto program = running_program();
  if (!program) return 1;
  auto answer = install_update(settings, *program, [] {
    std::fflush(nullptr);
    std::_Exit(0);
  });
  std::fprintf(stderr, "%s\n", answer ? answer->c_str() : answer.error().c_str());
  return 1;
}
