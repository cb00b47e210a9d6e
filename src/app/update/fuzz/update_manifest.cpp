// A manifest answer's body through the manifest reader and the package
// choice. No crash; a manifest that reads has a canonical version that reads
// back to itself, and either platforms or one package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_app::update;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = read_release_manifest(body);
  if (!manifest) {
    if (error_chain_text(manifest.error()).empty()) std::abort();
    return 0;
  }
  auto again = parse_semantic_version(manifest->version.to_string());
  if (!again || compare_versions(*again, manifest->version) != 0) std::abort();
  if (manifest->platforms.has_value() == manifest->package.has_value()) std::abort();
  auto package = select_package(*manifest, target_keys());
  if (!manifest->platforms && !package) std::abort();
  if (manifest->pub_date) (void)release_date_text(*manifest->pub_date);
  return 0;
}
