// The page's files built into the program: a table, sorted by path, of
// brotli streams with their decoded sizes (written by asset-packer from
// frontend/), decoded on every request. Nothing is kept decoded.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/desktop_shell/web_view_host.h"

namespace desktop_shell {

struct PackedAsset {
  std::string_view path;    // "/index.html"
  size_t size;              // decoded bytes
  std::string_view stream;  // one complete brotli stream
};

enum class AssetFault {
  not_found,
  corrupt,  // the stored stream does not decode to its stored size
};

class AssetTable {
 public:
  // `entries` sorted by path, living as long as the table (the generated
  // table is static).
  explicit AssetTable(std::span<const PackedAsset> entries) : entries_(entries) {}

  // The decoded file at `path`. A query ("?desktop=chat") or fragment after
  // the path is ignored: it never selects a file.
  lumerk::Result<Asset, AssetFault> serve(std::string_view path) const;

  // The scheme's lookup: a found file, a 404 for an unknown path, a 500 for
  // a stream that does not decode.
  AssetLookup lookup() const;

  std::span<const PackedAsset> entries() const { return entries_; }

  // By the file's extension; texts in UTF-8, anything else
  // "application/octet-stream".
  static std::string_view content_type(std::string_view path);

 private:
  const PackedAsset* find(std::string_view path) const;

  std::span<const PackedAsset> entries_;
};

// The table asset-packer writes from frontend/.
std::span<const PackedAsset> frontend_assets();

}  // namespace desktop_shell
