// Stored device keys: any bytes split into the form's parts or fail with a
// start-up text, and the parts always have the form's lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumerk_core/table_store/table_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool protected_form : {false, true}) {
    auto parts = lumerk::split_device_key_blob({data, size}, protected_form);
    if (!parts) continue;
    const std::size_t body = protected_form ? 48 : 32;
    const std::size_t nonce = protected_form ? 24 : 0;
    if (parts->body.size() != body || parts->nonce.size() != nonce || 4 + body + nonce != size) std::abort();
  }
  return 0;
}
