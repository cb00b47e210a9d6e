// The desktop program.
#include "lumerk_tools/sanitizer_exit.h"
#include "src/app/start/app.h"

int main(int argc, char** argv) {
  lumerk::hold_exit_for_sanitizer_reports();
  return tarnwick_app::run_app(argc, argv);
}
