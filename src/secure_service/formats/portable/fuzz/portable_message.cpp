// PortableMessage read as a document of its own.
#include "src/secure_service/formats/portable/fuzz/portable_record_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return messenger::fuzz::check_portable_record<messenger::PortableMessage>(data, size);
}
