# The component layer of the network core: the component interface and
# registry (the core context every component reaches its siblings through).
# Components build on it; the core's start-up registers them.
lumerk_library(lumerk_component
  DIRS component
  DEPS lumerk_logging lumerk_config lumerk_crypto lumerk_core_types lumerk_tools)
