#include "lumerk_core/test_node/test_node_config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/test_node/json_input.h"

namespace lumerk::test_node {

namespace {

using nlohmann::json;

// Nothing in the file nests deeper than a list in the top-level object.
constexpr int kMaxDepth = 2;

Result<std::vector<std::string>, std::string> string_list(const json& value, std::string_view name) {
  if (!value.is_array()) return err("\"" + std::string(name) + "\" must be a list of strings");
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) return err("\"" + std::string(name) + "\" must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<PublicKey, std::string> bootstrap_key(const std::string& text) {
  auto key = typed_key_from_text<PublicKey>(text);
  if (!key || key->kind() != kCryptoKindLMK0 || key->bytes().size() != 32)
    return err("\"bootstrap_keys\": not an LMK0 public key: \"" + text + "\"");
  return std::move(*key);
}

Result<std::vector<AddressType>, std::string> address_types(const json& value) {
  auto names = string_list(value, "address_types");
  if (!names) return err(std::move(names.error()));
  std::vector<AddressType> out;
  for (const std::string& name : *names) {
    AddressType type;
    if (name == "ipv4") {
      type = AddressType::IPV4;
    } else if (name == "ipv6") {
      type = AddressType::IPV6;
    } else {
      return err("\"address_types\": unknown address type \"" + name + "\" (ipv4, ipv6)");
    }
    if (std::find(out.begin(), out.end(), type) != out.end())
      return err("\"address_types\": \"" + name + "\" is listed twice");
    out.push_back(type);
  }
  if (out.empty()) return err(std::string("\"address_types\" must name at least one address type"));
  return out;
}

Result<std::string, std::string> string_member(const json& value, std::string_view name) {
  if (!value.is_string()) return err("\"" + std::string(name) + "\" must be a string");
  return value.get<std::string>();
}

Result<bool, std::string> bool_member(const json& value, std::string_view name) {
  if (!value.is_boolean()) return err("\"" + std::string(name) + "\" must be true or false");
  return value.get<bool>();
}

}  // namespace

Result<LumerkConfig, std::string> read_test_node_config(std::string_view text) {
  if (text.size() > kMaxConfigFileSize) return err(std::string("the configuration is too long"));
  auto parsed = parse_json_object(text, kMaxDepth, "configuration");
  if (!parsed) return err(std::move(parsed.error()));
  const json& object = *parsed;

  const auto data_dir = object.find("data_directory");
  if (data_dir == object.end()) return err(std::string("\"data_directory\" is missing"));
  auto directory = string_member(*data_dir, "data_directory");
  if (!directory) return err(std::move(directory.error()));
  if (directory->empty()) return err(std::string("\"data_directory\" must not be empty"));

  LumerkConfig config = LumerkConfig::new_with_directories(
      kTestNodeProgramName, "lumerk", "", std::filesystem::path(*directory), std::filesystem::path(*directory));
  config.protected_store.always_use_insecure_storage = true;
  config.protected_store.allow_insecure_fallback = true;
  config.network.protocol.ws.connect = false;
  config.network.protocol.ws.listen = false;
  config.network.upnp = false;

  for (const auto& [name, value] : object.items()) {
    if (name == "data_directory") continue;
    if (name == "namespace") {
      auto ns = string_member(value, name);
      if (!ns) return err(std::move(ns.error()));
      config.namespace_ = std::move(*ns);
    } else if (name == "bootstrap") {
      auto names = string_list(value, name);
      if (!names) return err(std::move(names.error()));
      config.network.routing_table.bootstrap = std::move(*names);
    } else if (name == "bootstrap_keys") {
      auto texts = string_list(value, name);
      if (!texts) return err(std::move(texts.error()));
      config.network.routing_table.bootstrap_keys.clear();
      for (const std::string& text : *texts) {
        auto key = bootstrap_key(text);
        if (!key) return err(std::move(key.error()));
        config.network.routing_table.bootstrap_keys.push_back(std::move(*key));
      }
    } else if (name == "listen_address") {
      auto address = string_member(value, name);
      if (!address) return err(std::move(address.error()));
      config.network.protocol.udp.listen_address = *address;
      config.network.protocol.tcp.listen_address = *address;
    } else if (name == "address_types") {
      auto types = address_types(value);
      if (!types) return err(std::move(types.error()));
      config.network.address_types = std::move(*types);
    } else if (name == "detect_address_changes") {
      if (value.is_null()) {
        config.network.detect_address_changes = std::nullopt;
      } else {
        auto detect = bool_member(value, name);
        if (!detect) return err(std::move(detect.error()));
        config.network.detect_address_changes = *detect;
      }
    } else if (name == "require_inbound_relay") {
      auto relay = bool_member(value, name);
      if (!relay) return err(std::move(relay.error()));
      config.network.privacy.require_inbound_relay = *relay;
    } else if (name == "upnp") {
      auto upnp = bool_member(value, name);
      if (!upnp) return err(std::move(upnp.error()));
      config.network.upnp = *upnp;
    } else {
      return err("unknown member \"" + name + "\"");
    }
  }
  if (auto valid = config.validate(); !valid) return err("invalid configuration: " + valid.error().to_string());
  return config;
}

Result<LumerkConfig, std::string> load_test_node_config(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return err("cannot read " + path + ": " + ec.message());
  if (size > kMaxConfigFileSize) return err(path + ": the configuration is too long");
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return err("cannot read " + path);
  auto config = read_test_node_config(text);
  if (!config) return err(path + ": " + config.error());
  return config;
}

}  // namespace lumerk::test_node
