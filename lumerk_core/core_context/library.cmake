# The network core's frame: the logging layer and duration recorder, the
# component interface and registry, the core's start-up and shut-down with
# its components, the core events, and the API object.
lumerk_library(lumerk_core_context
  DIRS logging component core_context lumerk_api/api
  DEPS lumerk_table_store lumerk_core lumerk_protected_store lumerk_crypto lumerk_tools)
