// The desktop program.
#include "src/app/start/app.h"

int main(int argc, char** argv) { return tarnwick_app::run_app(argc, argv); }
