#include "src/desktop_shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "lumerk_tools/log.h"

namespace desktop_shell {
namespace {

constexpr std::string_view kAssetLog = "desktop_shell::assets";

}  // namespace

std::string_view AssetTable::content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view extension = name.substr(dot);
    for (const auto& [ext, type] : kTypes)
      if (ext == extension) return type;
  }
  return "application/octet-stream";
}

const PackedAsset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const PackedAsset& a, std::string_view p) { return a.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

lumerk::Result<Asset, AssetFault> AssetTable::serve(std::string_view path) const {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  const PackedAsset* entry = find(path);
  if (!entry) return lumerk::err(AssetFault::not_found);
  Asset asset;
  asset.bytes.resize(entry->size);
  // The whole stream into a buffer of the stored size: a stream that is cut,
  // damaged, decodes to another size or has bytes after its end fails here.
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return lumerk::err(AssetFault::corrupt);
  size_t available_in = entry->stream.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(entry->stream.data());
  size_t available_out = asset.bytes.size();
  auto* next_out = reinterpret_cast<uint8_t*>(asset.bytes.data());
  BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) {
    lumerk::log::error(kAssetLog, "a built-in file does not decode", {{"path", std::string(path)}});
    return lumerk::err(AssetFault::corrupt);
  }
  asset.content_type = std::string(content_type(path));
  return asset;
}

AssetLookup AssetTable::lookup() const {
  return [table = *this](std::string_view path) -> std::optional<Asset> {
    auto asset = table.serve(path);
    if (asset) return std::move(*asset);
    if (asset.error() == AssetFault::not_found) return std::nullopt;
    return Asset{"The file could not be read.\n", "text/plain; charset=utf-8", 500};
  };
}

}  // namespace desktop_shell
