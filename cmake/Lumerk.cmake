# Build conventions shared by every target of the tree.

if(LUMERK_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang 14 cannot emit coroutines with UBSan ("cannot represent a difference
  # across sections"): ASan alone there; GCC builds carry UBSan.
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
elseif(LUMERK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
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

set(LUMERK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(LUMERK_TSAN_GCC)
  list(REMOVE_ITEM LUMERK_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 gives false positives on coroutine frames and std::optional moves.
  list(APPEND LUMERK_WARNINGS -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  # At -O2 and above its inlined std::string copies give false overflow, bounds, aliasing
  # and free warnings; the Debug builds (tests, sanitizers) keep these checks.
  list(APPEND LUMERK_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow -Wno-array-bounds -Wno-restrict -Wno-free-nonheap-object>)
endif()

set(LUMERK_PCH ${PROJECT_SOURCE_DIR}/cmake/pch.h)

# lumerk_library(NAME DIRS dir... [DEPS target...])
# One static library per layer. Sources are the *.cpp files of the listed
# folders; tests are the *.cpp files of their tests/ subfolders, linked into
# one test program per library; fuzz/ subfolders hold one fuzz target a file.
function(lumerk_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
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

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${LUMERK_WARNINGS})
  target_precompile_headers(${name} PRIVATE ${LUMERK_PCH})

  if(LUMERK_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} lumerk_testing ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # gtest macros after a bare if are idiomatic in tests.
    target_compile_options(${name}_tests PRIVATE ${LUMERK_WARNINGS} -Wno-dangling-else)
    target_precompile_headers(${name}_tests PRIVATE ${LUMERK_PCH})
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600
      PROPERTIES ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()

  foreach(f IN LISTS fuzzers)
    get_filename_component(fname ${f} NAME_WE)
    set(target fuzz_${fname})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND LUMERK_BUILD_FUZZ)
      # Real coverage-guided fuzzer.
      add_executable(${target} ${f})
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer ${LUMERK_WARNINGS})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${target} PRIVATE ${name})
    elseif(LUMERK_BUILD_TESTS)
      # Any other compiler: the same entry point driven by a fixed set of
      # pseudo-random and corpus inputs, run as an ordinary test.
      add_executable(${target} ${f} ${PROJECT_SOURCE_DIR}/lumerk_tools/testing/fuzz_driver.cpp)
      target_compile_options(${target} PRIVATE ${LUMERK_WARNINGS})
      target_link_libraries(${target} PRIVATE ${name})
      # Seeds in fuzz/corpus/NAME beside the target run after the random inputs.
      get_filename_component(fdir ${f} DIRECTORY)
      if(IS_DIRECTORY ${fdir}/corpus/${fname})
        add_test(NAME ${target} COMMAND ${target} ${fdir}/corpus/${fname})
      else()
        add_test(NAME ${target} COMMAND ${target})
      endif()
      set_tests_properties(${target} PROPERTIES LABELS fuzz-smoke)
    endif()
  endforeach()
endfunction()
