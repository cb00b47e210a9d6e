// The desktop program.
#include "src/lib/app/app.h"

int main(int argc, char** argv) { return tarnwick_app::run_app(argc, argv); }
