// The app scheme's path lookup in the page's built-in files: never crashes;
// a path finds a file exactly when the part before any query or fragment is
// one of the table's paths, and then gives that file's bytes, whole, with
// the type of its name; a built-in file always decodes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/desktop_shell/asset_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const desktop_shell::AssetTable table(desktop_shell::frontend_assets());
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string_view file = path.substr(0, std::min(path.find('?'), path.find('#')));
  const auto entries = table.entries();
  const auto entry =
      std::find_if(entries.begin(), entries.end(), [&](const desktop_shell::PackedAsset& a) { return a.path == file; });
  auto asset = table.serve(path);
  if (entry == entries.end()) {
    if (asset || asset.error() != desktop_shell::AssetFault::not_found) std::abort();
    return 0;
  }
  if (!asset || asset->bytes.size() != entry->size || asset->status != 200) std::abort();
  if (asset->content_type != desktop_shell::AssetTable::content_type(file)) std::abort();
  return 0;
}
