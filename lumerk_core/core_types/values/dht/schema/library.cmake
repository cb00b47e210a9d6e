# DHT record schemas: the DFLT and SMPL kinds with their byte form, limits
# and subkey counts, and the record descriptor the API hands out.
lumerk_library(lumerk_dht_schema
  DIRS core_types/values/dht/schema
  DEPS lumerk_core_types lumerk_typed_keys lumerk_tools)
