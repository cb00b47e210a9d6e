// The DNS answer walks on arbitrary answer messages, as a server could send
// them: every TXT text and PTR name they hand out is UTF-8, a PTR name fits a
// domain name, and a failure is only ever a malformed answer.
#include <arpa/nameser.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_tools/resolver.h"
#include "lumerk_tools/text_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> message(data, size);
  auto texts = lumerk::txt_records_of_answer(message);
  if (texts) {
    for (const auto& t : *texts)
      if (lumerk::utf8_check(t)) std::abort();
  } else if (texts.error().message != "malformed answer") {
    std::abort();
  }
  auto name = lumerk::ptr_record_of_answer(message);
  if (name) {
    if (*name && (lumerk::utf8_check(**name) || (*name)->size() >= NS_MAXDNAME)) std::abort();
  } else if (name.error().message != "malformed answer") {
    std::abort();
  }
  return 0;
}
