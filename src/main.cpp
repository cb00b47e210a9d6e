// The desktop program.
#include "src/app/windows/windows.h"

int main(int argc, char** argv) { return tarnwick_app::run_app(argc, argv); }
