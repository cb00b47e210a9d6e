// Arbitrary bytes imported as a private route blob into one store. Routes
// that decode must export to a blob that decodes to equal routes, and an
// accepted blob's set must then be in the cache.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_core/rpc_processor/route_store_rpc/private_route_blob.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  static const std::shared_ptr<RouteSpecStore> store = std::make_shared<RouteSpecStore>("fuzz");
  const std::span<const uint8_t> blob(data, size);
  const OperationDecodeContext& context = testing::fuzz_decode_context();

  if (const auto routes = decode_private_route_blob(context, blob)) {
    const auto written = export_private_route_blob(*routes);
    if (!written) std::abort();
    const auto again = decode_private_route_blob(context, *written);
    if (!again || again->size() != routes->size()) std::abort();
    for (std::size_t i = 0; i < routes->size(); ++i)
      if (!(*(*again)[i] == *(*routes)[i])) std::abort();
  }
  if (const auto id = import_private_route_blob(*store, context, blob))
    if (!store->is_remote_route(*id)) std::abort();
  return 0;
}
