# The logging layer: the core's log with its facilities and callbacks, the
# API call tracing, and the duration recorder.
lumerk_library(lumerk_logging
  DIRS logging
  DEPS lumerk_config lumerk_crypto lumerk_core_types lumerk_tools)
