# What the storage manager keeps across a restart: the offline subkey
# writes, the outbound watches' persisted part, the rehydration requests and
# the descriptor cache's keys, with their JSON forms.
lumerk_library(lumerk_storage_metadata
  DIRS storage_manager/metadata
  DEPS lumerk_routing_table lumerk_net_base lumerk_config lumerk_core_types lumerk_typed_keys lumerk_tools)
