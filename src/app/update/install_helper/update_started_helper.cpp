// The new program of the install tests' update. It waits, as the program
// does, until the program that started it has ended, then writes its
// arguments and whether that program had ended as JSON to REPORT (its
// first argument) and exits.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/app/update/previous_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* starter = std::getenv(tarnwick_app::update::kPreviousPidVariable);
  const long starter_pid = starter ? std::strtol(starter, nullptr, 10) : -1;
  tarnwick_app::update::wait_for_previous_instance();
  const nlohmann::json report = {{"arguments", std::vector<std::string>(argv, argv + argc)},
                                 {"starter", starter_pid},
                                 {"starter_ended", ::getppid() != starter_pid},
                                 {"variable_left", std::getenv(tarnwick_app::update::kPreviousPidVariable) != nullptr}};
  const std::string path = argv[1];
  std::ofstream(path + ".tmp") << report.dump();
  return std::rename((path + ".tmp").c_str(), path.c_str()) == 0 ? 0 : 1;
}
