// Downloaded package bytes through the choice of the Linux program. No
// crash; a chosen program starts with the ELF bytes and keeps to the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/app/update/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_app::update;
  constexpr uint64_t kLimit = 1 << 20;
  auto program = select_linux_program(std::span(data, size), kLimit);
  if (!program) {
    if (program.error().message.empty()) std::abort();
    return 0;
  }
  if (program->size() < 4 || program->compare(0, 4,
                                              "\x7f"
                                              "ELF") != 0)
    std::abort();
  if (program->size() > kLimit && program->size() != size) std::abort();
  return 0;
}
