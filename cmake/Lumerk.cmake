# The fuzz build: Clang with LUMERK_BUILD_FUZZ. Every file of the tree (the
# libraries a fuzz target links, and the in-tree third-party code) carries
# libFuzzer's coverage hooks, so the fuzzer sees the branches inside the
# decoders and not only those of its harness.
if(LUMERK_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(LUMERK_FUZZ_BUILD ON)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>)
  # Every fuzz program and what it links, without the programs and libraries
  # no target reaches (the simulated network, the messenger itself):
  # scripts/fuzz builds this.
  add_custom_target(fuzz-programs)
endif()

if(LUMERK_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang 14 cannot emit UBSan's indirect-call type check for coroutines
  # ("cannot represent a difference across sections"): every other UBSan
  # check is on.
  # As with GCC below, the code that moves locals to a fake stack is left
  # out: the runs never start the runtime with detect_stack_use_after_return.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fsanitize-address-use-after-return=never)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=function)
elseif(LUMERK_SANITIZE STREQUAL "address")
  # GCC's null, alignment and object-size checks instrument every member
  # access: on our coroutine-heavy code they cost two thirds more compile
  # time than ASan alone, while ASan already stops at the accesses they
  # guard (a null dereference, a read past an object). The vptr check is
  # off too: the web engine's libraries, built without type information,
  # bind to the program's own copies of the standard library's inline code
  # (a shared pointer's release), whose check then stops the program on the
  # engine's objects. Every other UBSan check (overflow, shift, bounds,
  # enum, bool, return, …) stays on.
  # Stack use after return is found only when the runtime is started with
  # detect_stack_use_after_return, which our runs leave off; the code every
  # function carries to move its locals to a fake stack is then never taken,
  # and leaving it out makes a test batch 9 % cheaper to compile
  # (dht_operations' first batch: 184 s to 167 s of CPU, side by side).
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null,object-size,vptr
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined --param=asan-use-after-return=0)
  add_link_options(-fsanitize=address,undefined)
elseif(LUMERK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that ThreadSanitizer does not model atomic_thread_fence,
    # which Asio uses; the runtime's own locking is what TSan checks.
    # Its instrumented code also gives false bounds and free warnings; the
    # ordinary builds check warnings, this one checks races.
    add_compile_options(-Wno-tsan)
    set(LUMERK_TSAN_GCC ON)
  endif()
elseif(NOT LUMERK_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "LUMERK_SANITIZE must be none, address or thread")
endif()

# lld links in a third of the time the default linker takes (a test program
# is a 200 MB link); the default linker stays where lld is missing.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld LUMERK_HAVE_LLD)
if(LUMERK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Programs of the ASan test build are started once a test shard, and a
# position-independent one spends most of each start applying its millions of
# relative relocations; linked at a fixed address it starts in half the time.
# (The ordinary builds keep position-independent programs.)
if(LUMERK_SANITIZE STREQUAL "address")
  add_link_options(-no-pie)
endif()

# GCC collects its own garbage first at 128 MB of heap, and again each time
# the heap doubles: a unity batch, which grows to 3-4 GB, spends a tenth of
# its compile in those collections. Collecting first at 2 GB takes 15 % off
# a batch (the net protocol's 123 -> 105 CPU-s) for about 1 GB more at its
# peak; the code generated is the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=100> $<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=2097152>)
endif()

# Asio's out-of-line code (the scheduler, the reactor, the socket calls, its
# error categories) is inline in every file that includes it: a debug build
# compiles it again in every batch, in every library and test program. There
# it is compiled once, in lumerk_tools (asio_impl.cpp), and declared
# elsewhere. The optimised builds keep it inline, where the compiler may
# inline it into the runtime's hot paths.
add_compile_definitions($<$<CONFIG:Debug>:BOOST_ASIO_SEPARATE_COMPILATION>)

set(LUMERK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(LUMERK_TSAN_GCC)
  list(REMOVE_ITEM LUMERK_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 gives false positives on coroutine frames and std::optional moves.
  list(APPEND LUMERK_WARNINGS -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  # At -O2 and above its inlined std::string and byte-array copies give false overflow,
  # over-read, bounds, aliasing and free warnings; the Debug builds (tests, sanitizers)
  # keep these checks.
  list(APPEND LUMERK_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow -Wno-stringop-overread
       -Wno-array-bounds -Wno-restrict -Wno-free-nonheap-object>)
endif()

# Precompiled for every target: the heavy headers almost every file pulls in.
# They are named as system headers, never by a path in the clone, so the
# generated header and the .gch built from it are the same in every clone
# and one clone's build is found in the shared compiler cache by another.
set(LUMERK_PCH
  <boost/asio.hpp> <boost/asio/experimental/parallel_group.hpp> <fmt/format.h> <tl/expected.hpp>
  <algorithm> <atomic> <chrono> <cstdint> <functional> <memory> <mutex> <optional> <span> <string>
  <string_view> <utility> <variant> <vector>)
# The test programs' own header adds the test framework and the JSON
# library, which nearly every test batch reads: parsed once for every test
# program instead of once a batch (a batch of the record lock table's tests:
# 1.3 s less parsing of 5). The mocking library stays out: most batches do
# not read it, and files that use the testing namespace whole would see its
# names.
set(LUMERK_TEST_PCH ${LUMERK_PCH} <gtest/gtest.h> <nlohmann/json.hpp>)
# Everything is threaded code; some packages' flags (the Secret Service
# client's) bring -pthread in, and a shared precompiled header needs every
# user compiled with the same macros.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)

# Test code is compiled without optimisation and without debug information:
# it is half of a cold build, a third cheaper at -O0 and a quarter cheaper
# again without line tables, while the code under test keeps the build's own
# flags. A failed check names its file and line by itself; a sanitizer's
# report names the test's functions, with lines for the code under test.
set(LUMERK_TEST_CODE_OPTIONS $<$<CONFIG:Debug>:-O0> $<$<CONFIG:Debug>:-g0>)

# Every library compiles with the same flags, and so does every test program:
# the first of each kind compiles the precompiled header and the others reuse
# it, so a cold build compiles it twice instead of twice a library.
function(lumerk_use_pch target kind)
  get_property(owner GLOBAL PROPERTY LUMERK_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  elseif(kind STREQUAL "tests")
    target_precompile_headers(${target} PRIVATE ${LUMERK_TEST_PCH})
    set_property(GLOBAL PROPERTY LUMERK_PCH_OWNER_${kind} ${target})
  else()
    target_precompile_headers(${target} PRIVATE ${LUMERK_PCH})
    set_property(GLOBAL PROPERTY LUMERK_PCH_OWNER_${kind} ${target})
  endif()
endfunction()

# With LUMERK_UNITY a library and its test program are compiled in batches of
# their files, each batch one translation unit: the headers and the templates
# they instantiate are compiled once a batch instead of once a file. File-local
# names (anonymous namespaces, statics) must therefore be unique within a
# library. A batch names its files relative to the clone, so the same batch in
# another clone is the same text and a hit in the shared compiler cache.
option(LUMERK_UNITY "Compile each library and test program in batches of files" OFF)
# 32 files a batch compile in about 14 % less time than 16 (fewer copies of
# the same template code), at about 3.5 GB a batch.
set(LUMERK_UNITY_BATCH 32 CACHE STRING "Files a unity batch holds")
# A library's files share more of their templates than a test program's, and
# its batches are smaller: the storage manager's 49 files compile in one
# batch of 118 CPU-s at 2.6 GB against 174 CPU-s in two (secure_service's,
# routing_table's and rpc_processor's are the other libraries past 32 files).
set(LUMERK_UNITY_LIBRARY_BATCH 64 CACHE STRING "Files a library's unity batch holds")

# A few test programs' batches are the build's heaviest compiles: with the
# late garbage collection above the DHT operations' first batch peaks at
# 4.4 GiB, the storage manager's tests at 3.8, the tools' at 3.5 (GCC 12, the
# sanitized test build; 3.7-3.8 GiB each with GCC's own collection). With
# LUMERK_HEAVY_JOBS (Ninja) at most that many of theirs compile at once,
# beside the build's other jobs, one per 6 GiB (scripts/test). Every other
# batch, a test program's or a library's, peaks at 4.1 GiB or less (the
# secure service's library; the net protocol's 3.6, most under 3) and
# compiles as an ordinary job, given 4.5 GiB, so a machine with memory for
# two ordinary jobs keeps two compiles going while the test programs build,
# instead of one. A test program whose batch grows past 4.5 GiB belongs in
# this list.
set(LUMERK_HEAVY_TEST_PROGRAMS lumerk_dht_operations_tests lumerk_storage_manager_tests lumerk_tools_tests)
set(LUMERK_HEAVY_JOBS "" CACHE STRING "Heavy test program batches compiled at once (empty: as many as the build's jobs)")
if(LUMERK_HEAVY_JOBS AND CMAKE_GENERATOR MATCHES "Ninja")
  set_property(GLOBAL PROPERTY JOB_POOLS lumerk_heavy=${LUMERK_HEAVY_JOBS})
  set(LUMERK_HEAVY_POOL lumerk_heavy)
endif()
function(lumerk_heavy_compile target)
  if(LUMERK_HEAVY_POOL)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE ${LUMERK_HEAVY_POOL})
  endif()
endfunction()

# lumerk_unity_sources(OUT target source...): the sources a target compiles,
# batched when LUMERK_UNITY is on. A batch file is rewritten only when its
# list changes, so adding a file recompiles only the batches it shifts.
function(lumerk_unity_sources out target)
  if(NOT LUMERK_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # The files are spread evenly over as few batches as hold them: 40 files
  # are two batches of 20, not 32 and 8, so neither waits on the other.
  list(LENGTH ARGN total)
  math(EXPR batch_count "(${total} + ${LUMERK_UNITY_BATCH} - 1) / ${LUMERK_UNITY_BATCH}")
  if(batch_count LESS 1)
    set(batch_count 1)
  endif()
  math(EXPR batch_size "(${total} + ${batch_count} - 1) / ${batch_count}")
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  foreach(src IN LISTS ARGN)
    get_filename_component(src ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND batches ${dir}/batch_${index}.cpp)
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND batches ${dir}/batch_${index}.cpp)
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# GCC's -Wsubobject-linkage fires on every anonymous-namespace type a batch
# pulls from a file it does not consider the main one.
function(lumerk_unity_options target)
  if(LUMERK_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A program's shards, by its files, are too few where its tests are long
# ones (whole cores on the simulated network): .ci/test-costs, the record of
# a cold two-core run, gives each shard's seconds, and a program whose shards
# took more than LUMERK_SHARD_SECONDS in all gets one shard per that many
# seconds of it, so that no shard holds the run's tail alone. It keeps at
# least the shards the record names, too: the record's seconds are by shard,
# and a record made again from a run with fewer shards would fit none of
# them (each shard's suites come from .ci/suite-costs and the shard count).
set(LUMERK_SHARD_SECONDS 100 CACHE STRING "Recorded seconds of tests a test program shard is given at most")
set(lumerk_test_costs ${PROJECT_SOURCE_DIR}/.ci/test-costs)
if(EXISTS ${lumerk_test_costs})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lumerk_test_costs})
  file(STRINGS ${lumerk_test_costs} lumerk_cost_lines REGEX "^[A-Za-z0-9_]+/[0-9]+ [0-9]+ [0-9]+")
  foreach(line IN LISTS lumerk_cost_lines)
    string(REGEX MATCH "^([A-Za-z0-9_]+)/[0-9]+ [0-9]+ ([0-9]+)" _ "${line}")
    get_property(recorded GLOBAL PROPERTY LUMERK_RECORDED_SECONDS_${CMAKE_MATCH_1})
    if(NOT recorded)
      set(recorded 0)
    endif()
    math(EXPR recorded "${recorded} + ${CMAKE_MATCH_2}")
    set_property(GLOBAL PROPERTY LUMERK_RECORDED_SECONDS_${CMAKE_MATCH_1} ${recorded})
    string(REGEX MATCH "^([A-Za-z0-9_]+)/([0-9]+) " _ "${line}")
    get_property(recorded_shards GLOBAL PROPERTY LUMERK_RECORDED_SHARDS_${CMAKE_MATCH_1})
    if(NOT recorded_shards OR CMAKE_MATCH_2 GREATER_EQUAL recorded_shards)
      math(EXPR recorded_shards "${CMAKE_MATCH_2} + 1")
      set_property(GLOBAL PROPERTY LUMERK_RECORDED_SHARDS_${CMAKE_MATCH_1} ${recorded_shards})
    endif()
  endforeach()
endif()

# scripts/test gives ctest a resource spec of two kinds of slot: every test
# of the suite takes one of the "cpu" slots (about one a core), except the
# ones declared waiting (lumerk_waiting_tests), which spend most of their
# time waiting on real timers in other processes and take a "waiting" slot
# instead. They then run beside a full set of busy tests instead of each
# holding a core's share of the run idle. A plain ctest run, without the
# spec, ignores both.
function(lumerk_waiting_tests)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "waiting:1")
endfunction()
function(lumerk_mark_cpu_tests)
  get_directory_property(tests TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} RESOURCE_GROUPS groups)
    if(NOT groups)
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS "cpu:1")
    endif()
  endforeach()
endfunction()
# lumerk_cpu_tests(): the tests this directory declares, once it is read
# whole, take a "cpu" slot unless declared otherwise. The test functions
# here call it; a directory adding tests of its own calls it too.
function(lumerk_cpu_tests)
  get_directory_property(scheduled LUMERK_CPU_TESTS_SCHEDULED)
  if(NOT scheduled)
    set_directory_properties(PROPERTIES LUMERK_CPU_TESTS_SCHEDULED ON)
    cmake_language(DEFER CALL lumerk_mark_cpu_tests)
  endif()
endfunction()

# lumerk_test_program(NAME SOURCES source... LINKS target...): a test
# program of the test build, compiled as test code, run as a few shards.
function(lumerk_test_program program)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  list(LENGTH ARG_SOURCES test_file_count)
  lumerk_cpu_tests()
  lumerk_unity_sources(tests ${program} ${ARG_SOURCES})
  add_executable(${program} ${tests})
  target_link_libraries(${program} PRIVATE ${ARG_LINKS} lumerk_testing GTest::gtest GTest::gmock lumerk_test_main)
  # gtest macros after a bare if are idiomatic in tests.
  target_compile_options(${program} PRIVATE ${LUMERK_WARNINGS} -Wno-dangling-else ${LUMERK_TEST_CODE_OPTIONS})
  if(LUMERK_SANITIZE STREQUAL "address")
    # UBSan's checks make test code half as costly again to compile and
    # watch only the test's own arithmetic: the code under test keeps
    # them, and AddressSanitizer stays on for both.
    target_compile_options(${program} PRIVATE -fno-sanitize=undefined)
  endif()
  lumerk_use_pch(${program} tests)
  lumerk_unity_options(${program})
  if(program IN_LIST LUMERK_HEAVY_TEST_PROGRAMS)
    lumerk_heavy_compile(${program})
  endif()
  if(LUMERK_TEST_SHARDS)
    # One test per shard of about three test files' cases, each shard one
    # run of the program: a start of a sanitized program costs more than
    # most tests do. A shard runs whole test suites (lumerk_test_main),
    # spread over the shards by their run times in .ci/suite-costs. A
    # failing shard's output names the failing cases.
    math(EXPR shards "(${test_file_count} + 2) / 3")
    get_property(recorded GLOBAL PROPERTY LUMERK_RECORDED_SECONDS_${program})
    if(recorded AND LUMERK_SHARD_SECONDS GREATER 0)
      math(EXPR by_time "(${recorded} + ${LUMERK_SHARD_SECONDS} - 1) / ${LUMERK_SHARD_SECONDS}")
      if(by_time GREATER shards)
        set(shards ${by_time})
      endif()
    endif()
    get_property(recorded_shards GLOBAL PROPERTY LUMERK_RECORDED_SHARDS_${program})
    if(recorded_shards GREATER shards)
      set(shards ${recorded_shards})
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${program}/${i} COMMAND ${program} --gtest_brief=1)
      set_tests_properties(${program}/${i} PROPERTIES TIMEOUT 900 ENVIRONMENT
        "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR};LUMERK_SUITE_COSTS=${PROJECT_SOURCE_DIR}/.ci/suite-costs;GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600
      PROPERTIES ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# lumerk_test_group(program): the test program of the libraries declared
# with TEST_GROUP program, linking every one of them and their test deps.
function(lumerk_test_group program)
  if(NOT LUMERK_BUILD_TESTS)
    return()
  endif()
  get_property(sources GLOBAL PROPERTY LUMERK_TEST_GROUP_${program}_SOURCES)
  get_property(links GLOBAL PROPERTY LUMERK_TEST_GROUP_${program}_LINKS)
  list(REMOVE_DUPLICATES links)
  lumerk_test_program(${program} SOURCES ${sources} LINKS ${links})
endfunction()

# lumerk_library(NAME DIRS dir... [DEPS target...] [TEST_DEPS target...] [FUZZ_DEPS target...]
#                [TEST_GROUP program])
# One static library per layer. Sources are the *.cpp files of the listed
# folders; tests are the *.cpp files of their tests/ subfolders, linked into
# one test program per library; fuzz/ subfolders hold one fuzz target a file.
# FUZZ_DEPS are further libraries the fuzz targets link (in every build).
# With TEST_GROUP the tests go into that program instead, which
# lumerk_test_group makes once every member is declared: small libraries whose
# tests include the same heavy headers (the storage manager's, whole cores on
# the simulated network) compile those headers once a batch of the group
# instead of once a library, and link one program instead of one each.
function(lumerk_library name)
  cmake_parse_arguments(ARG "" "TEST_GROUP" "DIRS;DEPS;TEST_DEPS;FUZZ_DEPS" ${ARGN})
  lumerk_cpu_tests()
  set(sources "")
  set(tests "")
  set(fuzzers "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    file(GLOB t CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/tests/*.cpp)
    file(GLOB f CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/fuzz/*.cpp)
    list(APPEND sources ${s})
    list(APPEND tests ${t})
    list(APPEND fuzzers ${f})
  endforeach()

  set(LUMERK_UNITY_BATCH ${LUMERK_UNITY_LIBRARY_BATCH})
  # The record store's files each instantiate their own members of its class
  # templates and one of them the whole classes: apart, that is one
  # definition each, but Clang refuses it in one batch. The fuzz build (Clang)
  # compiles that library file by file.
  if(LUMERK_FUZZ_BUILD AND name STREQUAL "lumerk_record_store")
    set(LUMERK_UNITY OFF)
  endif()
  lumerk_unity_sources(sources ${name} ${sources})
  # The test program and the fuzz smoke program keep the cache's batch size.
  unset(LUMERK_UNITY_BATCH)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${LUMERK_WARNINGS})
  lumerk_use_pch(${name} library)
  lumerk_unity_options(${name})

  if(LUMERK_BUILD_TESTS AND tests)
    if(ARG_TEST_GROUP)
      set_property(GLOBAL APPEND PROPERTY LUMERK_TEST_GROUP_${ARG_TEST_GROUP}_SOURCES ${tests})
      set_property(GLOBAL APPEND PROPERTY LUMERK_TEST_GROUP_${ARG_TEST_GROUP}_LINKS ${name} ${ARG_TEST_DEPS})
    else()
      lumerk_test_program(${name}_tests SOURCES ${tests} LINKS ${name} ${ARG_TEST_DEPS})
    endif()
  endif()

  if(LUMERK_FUZZ_BUILD)
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      # Real coverage-guided fuzzer; scripts/fuzz starts it from the corpus.
      add_executable(fuzz_${fname} ${f})
      target_compile_options(fuzz_${fname} PRIVATE ${LUMERK_WARNINGS})
      target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(fuzz_${fname} PRIVATE ${name} ${ARG_FUZZ_DEPS})
      lumerk_use_pch(fuzz_${fname} fuzz)
      add_dependencies(fuzz-programs fuzz_${fname})
    endforeach()
  elseif(LUMERK_BUILD_TESTS AND fuzzers)
    lumerk_fuzz_smoke(${name} SOURCES ${fuzzers} DEPS ${ARG_FUZZ_DEPS})
  endif()
endfunction()

# Without libFuzzer every fuzz entry point of a library is driven by a fixed
# set of pseudo-random inputs and its seed corpus, as an ordinary test named
# fuzz_NAME. They share one program a library, so the targets compile in
# batches and link once: fuzz/NAME.cpp's entry point is renamed
# lumerk_fuzz_NAME, and the program's first argument picks it. The corpus
# is an argument, not a compile definition, so the objects do not depend on
# where the clone lies and stay cache hits.
function(lumerk_fuzz_smoke name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(program ${name}_fuzz_smoke)
  lumerk_cpu_tests()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${program}_unity)
  set(sources "")
  set(declarations "")
  set(entries "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(f IN LISTS ARG_SOURCES)
    get_filename_component(fname ${f} NAME_WE)
    get_filename_component(fdir ${f} DIRECTORY)
    set(entry lumerk_fuzz_${fname})
    string(APPEND declarations "extern \"C\" int ${entry}(const uint8_t*, size_t);\n")
    string(APPEND entries "    {\"${fname}\", ${entry}},\n")
    cmake_path(SET corpus NORMALIZE "${fdir}/corpus/${fname}")
    # A target whose every input waits on a runtime's worker (a hand-over
    # between threads, which a busy machine makes slow) names fewer random
    # inputs in a "fuzz-smoke-inputs: N" line; the corpus runs whole.
    file(STRINGS ${f} inputs_line REGEX "fuzz-smoke-inputs: [0-9]+" LIMIT_COUNT 1)
    set(inputs "")
    if(inputs_line)
      string(REGEX REPLACE ".*fuzz-smoke-inputs: ([0-9]+).*" "-inputs=\\1" inputs "${inputs_line}")
    endif()
    add_test(NAME fuzz_${fname} COMMAND ${program} ${fname} ${inputs} ${corpus})
    set_tests_properties(fuzz_${fname} PROPERTIES LABELS fuzz-smoke)
    if(LUMERK_UNITY)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
      string(APPEND content "#define LLVMFuzzerTestOneInput ${entry}\n#include \"${rel}\"\n#undef LLVMFuzzerTestOneInput\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL LUMERK_UNITY_BATCH)
        file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
        list(APPEND sources ${dir}/batch_${index}.cpp)
        set(content "")
        set(count 0)
        math(EXPR index "${index} + 1")
      endif()
    else()
      set_source_files_properties(${f} PROPERTIES COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=${entry})
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND sources ${dir}/batch_${index}.cpp)
  endif()
  file(CONFIGURE OUTPUT ${dir}/entries.cpp CONTENT
"// The fuzz entry points of this program, by name.
#include <cstddef>
#include <cstdint>
#include <cstring>

${declarations}
using FuzzEntry = int (*)(const uint8_t*, size_t);

FuzzEntry lumerk_fuzz_entry(const char* name) {
  static const struct {
    const char* name;
    FuzzEntry entry;
  } entries[] = {
${entries}  };
  for (const auto& e : entries)
    if (std::strcmp(e.name, name) == 0) return e.entry;
  return nullptr;
}
" @ONLY)
  add_executable(${program} ${sources} ${dir}/entries.cpp)
  # The entry points are compiled as test code is (without optimisation or
  # debug information) but keep both sanitizers: a fuzz batch compiles in
  # 44 % less time (messenger's: 46 s to 26 s of CPU; the smoke programs
  # are 430 s of a cold build), while the decoders they drive keep the
  # build's own flags in their libraries.
  target_compile_options(${program} PRIVATE ${LUMERK_WARNINGS} ${LUMERK_TEST_CODE_OPTIONS})
  target_link_libraries(${program} PRIVATE ${name} ${ARG_DEPS} lumerk_fuzz_driver)
  lumerk_use_pch(${program} fuzz_smoke)
  lumerk_unity_options(${program})
endfunction()

# Each target's own links and added dependencies, as its CMake files give
# them (its LINK_LIBRARIES, INTERFACE_LINK_LIBRARIES and
# MANUALLY_ADDED_DEPENDENCIES), one line a target in lumerk-links.txt of
# the build, written once every folder is read: scripts/check-layers judges
# each library's dependencies by them. CMake's own model (its file API)
# lists a target's dependencies too, but replaces the edges of a cycle of
# static libraries by a chain of its own, so that a link planted upward
# would be named as another one.
function(lumerk_write_links)
  set(lines "")
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      set(found "")
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
        get_target_property(value ${target} ${property})
        if(value)
          list(APPEND found ${value})
        endif()
      endforeach()
      list(JOIN found " " found)
      string(APPEND lines "${target}\t${found}\n")
    endforeach()
  endwhile()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/lumerk-links.txt CONTENT "${lines}" @ONLY)
endfunction()
cmake_language(DEFER CALL lumerk_write_links)
