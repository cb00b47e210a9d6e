// The protected store's read of a secret on arbitrary stored text: the text
// is put into the fallback file as the device key's value, then a freshly
// started store reads it. A secret read back is exactly what the stored
// text encodes: its unpadded base64url form followed by "!".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <memory>
#include <string>

#include "credential_store/keyring_manager.h"
#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_tools/runtime.h"

using namespace lumerk;

namespace {

// A fresh folder for the process, removed when it exits.
std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "user_secret_read.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct World {
  Runtime rt{1, 1};
  std::filesystem::path dir = temp_folder();
  ProtectedStoreConfig config() const {
    ProtectedStoreConfig c;
    c.program_name = "prog";
    c.directory = dir.string();
    c.always_use_insecure_storage = true;
    return c;
  }
};

World& world() {
  // Never destroyed: the fuzzer ends the process without unwinding it.
  static World* w = [] {
    auto* made = new World();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(world().dir, ignored);
    });
    return made;
  }();
  return *w;
}

// Starts a store on the file as it is, reads the secret and stops.
Awaitable<void> read_secret(World& w, const std::string& text) {
  ProtectedStore store([&w] { return w.config(); }, "fuzz");
  if (!co_await store.init()) std::abort();
  auto read = co_await store.load_user_secret("device_encryption_key");
  if (read && (!*read || display_base64url(**read) + "!" != text)) std::abort();
  co_await store.terminate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    auto keyring = KeyringManager::new_insecure("prog", w.dir / "insecure_keyring");
    if (!keyring) std::abort();
    if (!keyring->set_value("lumerk_protected_store", "device_encryption_key", text)) return 0;
  }
  w.rt.block_on(read_secret(w, text));
  return 0;
}
