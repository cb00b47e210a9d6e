# Every third-party library the tree links, found once here.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(nlohmann_json REQUIRED)
# The RPC wire format: the library and the schema compiler (CAPNP_EXECUTABLE,
# CAPNPC_CXX_EXECUTABLE).
find_package(CapnProto REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The benchmarks over the simulated network use the tests' support code.
if(LUMERK_BUILD_TESTS OR LUMERK_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(LUMERK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
