// One network core's storage components for tests: the protected store on
// its fallback file, the crypto component and the table store, all in one
// temporary directory, with a configuration the test may change between
// starts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "credential_store/escape.h"
#include "credential_store/secrets_file.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::tstest {

namespace fs = std::filesystem;

inline ByteBuffer b(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }
inline std::string str(const ByteBuffer& v) { return std::string(v.begin(), v.end()); }

inline LumerkConfig test_config(const fs::path& root) {
  LumerkConfig c;
  c.program_name = "prog";
  c.protected_store.directory = (root / "protected_store").string();
  c.protected_store.always_use_insecure_storage = true;
  c.table_store.directory = (root / "table_store").string();
  return c;
}

// One core's registry with its three storage components.
class Core {
 public:
  Core(Runtime& rt, LumerkConfig config, TickEvents ticks = {})
      : rt_(rt), config_(std::make_shared<LumerkConfig>(std::move(config))) {
    components_ = std::make_shared<ComponentDirectory>();
    auto cfg = config_;
    auto registry = std::make_shared<TableRegistry>(
        TableRegistry{components_, [cfg] { return std::make_shared<const LumerkConfig>(*cfg); }, "test-log-key"});
    registry_ = registry;
    pstore_ = std::make_shared<ProtectedStore>(
        [cfg] {
          ProtectedStoreConfig p;
          p.program_name = cfg->program_name;
          p.network_namespace = cfg->namespace_;
          p.directory = cfg->protected_store.directory;
          p.delete_keys = cfg->protected_store.delete_;
          p.allow_insecure_fallback = cfg->protected_store.allow_insecure_fallback;
          p.always_use_insecure_storage = cfg->protected_store.always_use_insecure_storage;
          return p;
        },
        "test-log-key");
    components_->register_component<ProtectedStore>(pstore_);
    crypto_ = Crypto::create_registered(components_);
    tstore_ = TableStore::create_registered(registry_, std::move(ticks));
  }
  ~Core() {
    if (started_) stop();
    components_->release_all();
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  LumerkConfig& config() { return *config_; }
  TableStore& tstore() { return *tstore_; }
  ProtectedStore& pstore() { return *pstore_; }
  const TableRegistryHandle& registry() const { return registry_; }

  // Starts the protected store, then the table store (crypto needs no
  // start-up of its own here); the table store's outcome.
  Result<void, ErrorReport> start() {
    auto p = rt_.block_on(pstore_->init());
    if (!p) return p;
    auto t = rt_.block_on(tstore_->init());
    if (!t) {
      rt_.block_on(pstore_->terminate());
      return t;
    }
    rt_.block_on(tstore_->post_init());
    started_ = true;
    return t;
  }
  void stop() {
    rt_.block_on(tstore_->pre_terminate());
    rt_.block_on(tstore_->terminate());
    rt_.block_on(pstore_->terminate());
    started_ = false;
  }

  APIResult<TableDB> open(std::string name, uint32_t columns) {
    return rt_.block_on(tstore_->open(std::move(name), columns));
  }
  APIResult<bool> delete_table(std::string name) { return rt_.block_on(tstore_->delete_table(std::move(name))); }

  fs::path table_dir() const { return config_->table_store.directory; }
  fs::path keyring_file() const {
    std::string name = "insecure_keyring";
    if (!config_->namespace_.empty()) name += "_" + config_->namespace_;
    return fs::path(config_->protected_store.directory) / name;
  }

 private:
  Runtime& rt_;
  std::shared_ptr<LumerkConfig> config_;
  ComponentDirectoryHandle components_;
  TableRegistryHandle registry_;
  std::shared_ptr<ProtectedStore> pstore_;
  std::shared_ptr<Crypto> crypto_;
  std::shared_ptr<TableStore> tstore_;
  bool started_ = false;
};

// The messages at `level` of the "tstore" facility, in order.
inline std::vector<std::string> messages(const log::CaptureSink& sink, log::Level level,
                                         std::string_view target = "tstore") {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, target)) out.push_back(r.message);
  return out;
}

inline bool any_starts_with(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}

inline ByteBuffer read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ByteBuffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stored text of the keyring entry "device_encryption_key" of program
// "prog" in the fallback file, or empty.
inline std::string stored_key_text(const fs::path& keyring, const std::string& service = "lumerk_protected_store") {
  auto map = decode_secrets_file(read_file(keyring));
  if (!map) return {};
  auto it = map->find(EntryIdentity{"prog", service, "device_encryption_key"});
  if (it == map->end()) return {};
  auto text = unescape_text(it->second);
  return text ? *text : std::string();
}

// The files of a directory by name.
inline std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lumerk::tstest
