# The table store: named tables of the network core, compressed and
# encrypted under the device encryption key, with their name map and tasks.
lumerk_library(lumerk_table_store
  DIRS table_store table_store/tasks
  DEPS lumerk_protected_store kv_database lumerk_logging lumerk_crypto lumerk_config lumerk_tools
       PkgConfig::LZ4 nlohmann_json::nlohmann_json
  TEST_DEPS credential_store)

if(LUMERK_BUILD_TESTS)
  # The child process of the crash test: commits numbered transactions
  # through a real table store until it is killed.
  add_executable(table_store_crash_writer ${CMAKE_CURRENT_SOURCE_DIR}/table_store/testing/crash_writer.cpp)
  target_link_libraries(table_store_crash_writer PRIVATE lumerk_table_store)
  target_compile_options(table_store_crash_writer PRIVATE ${LUMERK_WARNINGS})
  if(TARGET lumerk_table_store_tests)
    add_dependencies(lumerk_table_store_tests table_store_crash_writer)
  endif()
endif()
