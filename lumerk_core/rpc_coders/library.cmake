# RPC wire coders: the checked-in Cap'n Proto schema of every RPC wire
# struct (compiled here at build time), the message boundary every coder
# reads and writes through, the RPC error, the coders of typed keys,
# addresses, dial info, node info and peer info (with the signature check),
# routes, routed operations, signal info, the signed DHT values with the
# value types they carry (records/, built on the value blob,
# with their signed messages and checks over the DHT schemas),
# and the operation coders of the questions and statements (operations/).
lumerk_library(lumerk_rpc_coders
  DIRS rpc_coders rpc_coders/operations rpc_coders/records
  DEPS lumerk_dht_schema lumerk_envelope_format lumerk_net_base lumerk_crypto lumerk_tools CapnProto::capnp CapnProto::kj)

set(rpc_schema ${CMAKE_CURRENT_SOURCE_DIR}/rpc_coders/lumerk_rpc.capnp)
set(rpc_generated_root ${CMAKE_BINARY_DIR}/generated)
set(rpc_generated ${rpc_generated_root}/lumerk_core/rpc_coders/lumerk_rpc.capnp)
add_custom_command(
  OUTPUT ${rpc_generated}.c++ ${rpc_generated}.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${rpc_generated_root}
  COMMAND ${CAPNP_EXECUTABLE} compile -I ${CAPNP_INCLUDE_DIRECTORY} --src-prefix=${PROJECT_SOURCE_DIR}
    -o${CAPNPC_CXX_EXECUTABLE}:${rpc_generated_root} ${rpc_schema}
  DEPENDS ${rpc_schema}
  COMMENT "Compiling the RPC wire schema"
  VERBATIM)
target_sources(lumerk_rpc_coders PRIVATE ${rpc_generated}.c++ ${rpc_generated}.h)
target_include_directories(lumerk_rpc_coders PUBLIC ${rpc_generated_root})
