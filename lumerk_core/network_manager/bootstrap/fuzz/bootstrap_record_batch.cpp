// One batch of bootstrap TXT texts (the input's lines) read as the
// bootstrap step does: every text parsed at the batch's version (that of
// its first text), version-1 signatures checked against two configured
// keys, and the records merged. A line that ends in "|" is a record body
// and is signed here, with the first configured key for a line that
// starts with "1" and with a key nobody configured otherwise, so that both
// a verified and a refused signature are reached. Merged records share no
// key, and each holds what its parser promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/bootstrap_record.h"
#include "lumerk_core/network_manager/bootstrap/testing/bootstrap_record_signer.h"

using namespace lumerk;

namespace {

std::optional<std::vector<SocketAddress>> resolve_no_batch_host(std::string_view) { return std::nullopt; }

struct World {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  testing::BootstrapRecordSigner configured{*crypto}, second{*crypto}, stranger{*crypto};
  std::vector<PublicKey> keys{configured.public_key(), second.public_key()};
  StandardDialInfoConverter converter{ResolverConfig{}, HostResolver(&resolve_no_batch_host)};
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  std::vector<std::string> texts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && texts.size() < 16) {
    const auto end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '|') line = (line.front() == '1' ? w.configured : w.stranger).sign(line);
    texts.push_back(std::move(line));
  }
  if (texts.empty()) return 0;
  const auto version = bootstrap_txt_version(trim_bootstrap_text(texts.front()));
  if (!version) return 0;
  auto records = parse_bootstrap_records(*version, w.converter, texts, w.keys, w.crypto.get());
  if (!records) return 0;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const BootstrapRecord& r = (*records)[i];
    if (r.dial_info_details().empty()) std::abort();
    if (!std::is_sorted(r.envelope_support().begin(), r.envelope_support().end())) std::abort();
    for (std::size_t j = i + 1; j < records->size(); ++j)
      if (r.shares_key_with((*records)[j])) std::abort();
  }
  (void)bootstrap_records_debug_text(*records);
  // Merging merged records changes nothing.
  if (merge_bootstrap_records(*records) != *records) std::abort();
  return 0;
}
