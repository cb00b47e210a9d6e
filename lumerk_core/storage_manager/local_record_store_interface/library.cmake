# The storage manager's reads of its local record store.
lumerk_library(lumerk_local_record_store_interface
  DIRS storage_manager/local_record_store_interface
  DEPS lumerk_record_store lumerk_core lumerk_tools
  TEST_DEPS credential_store)
