# The component layer of the network core: the component interface and
# registry (the core context every component reaches its siblings through),
# the logging layer with its facilities and callbacks, and the duration
# recorder. Components build on it; the core's start-up registers them.
lumerk_library(lumerk_component
  DIRS logging component
  DEPS lumerk_core lumerk_crypto lumerk_tools)
