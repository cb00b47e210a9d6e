// The main of the test build's one program of every benchmark.
#include "bench/busy_threads.h"

int main(int argc, char** argv) { return ::lumerk::bench::run_benchmarks(argc, argv); }
