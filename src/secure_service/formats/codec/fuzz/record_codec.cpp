// Record reader: never crashes, and whatever it reads writes back to a text
// that reads to the same record and is written the same way again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/codec/tests/codec_test_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using messenger::codec::testing::TestRecord;
  auto record = messenger::codec::read_record<TestRecord>(std::span(data, size));
  if (!record) return 0;
  auto text = messenger::codec::write_record(*record);
  if (!text) std::abort();
  auto again = messenger::codec::read_record_text<TestRecord>(*text);
  if (!again || !(*again == *record)) std::abort();
  auto text_again = messenger::codec::write_record(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
