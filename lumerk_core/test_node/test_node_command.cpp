#include "lumerk_core/test_node/test_node_command.h"

#include <limits>

#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/test_node/dht_schema_json.h"

namespace lumerk::test_node {

namespace {

constexpr std::size_t kNodeIdSize = 32;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

Result<NodeId, std::string> node_id_word(std::string_view word) {
  auto id = typed_key_from_text<NodeId>(word);
  if (!id || !check_crypto_kind(id->kind()) || id->bytes().size() != kNodeIdSize)
    return err("not a node id: \"" + std::string(word) + "\"");
  return std::move(*id);
}

Result<RouteId, std::string> route_id_word(std::string_view word) {
  auto id = typed_key_from_text<RouteId>(word);
  if (!id || !check_crypto_kind(id->kind()) || id->bytes().size() != kNodeIdSize)
    return err("not a route id: \"" + std::string(word) + "\"");
  return std::move(*id);
}

Result<ProtocolType, std::string> protocol_of(std::string_view word) {
  if (word == "udp") return ProtocolType::UDP;
  if (word == "tcp") return ProtocolType::TCP;
  return err("unknown protocol \"" + std::string(word) + "\" (udp, tcp)");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `what` names the bytes in the errors.
Result<std::vector<uint8_t>, std::string> bytes_of(std::string_view word, std::string_view what, std::size_t max) {
  const std::string name(what);
  if (word.size() % 2 != 0) return err("the " + name + " must be an even number of hexadecimal digits");
  if (word.size() / 2 > max) return err("the " + name + " is longer than " + std::to_string(max) + " bytes");
  std::vector<uint8_t> bytes;
  bytes.reserve(word.size() / 2);
  for (std::size_t i = 0; i < word.size(); i += 2) {
    const int high = hex_value(word[i]);
    const int low = hex_value(word[i + 1]);
    if (high < 0 || low < 0) return err("the " + name + " must be hexadecimal digits");
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

Result<std::vector<uint8_t>, std::string> message_of(std::string_view word) {
  return bytes_of(word, "message", kMaxAppMessageSize);
}

struct PeerAndProtocol {
  NodeId peer;
  ProtocolType protocol;
};

Result<PeerAndProtocol, std::string> peer_and_protocol(const std::vector<std::string_view>& words) {
  auto peer = node_id_word(words[1]);
  if (!peer) return err(std::move(peer.error()));
  auto protocol = protocol_of(words[2]);
  if (!protocol) return err(std::move(protocol.error()));
  return PeerAndProtocol{std::move(*peer), *protocol};
}

// Both hold a secret, so an error never repeats the word.
Result<RecordKey, std::string> record_key_word(std::string_view word) {
  auto key = typed_key_from_text<RecordKey>(word);
  if (!key || !check_crypto_kind(key->kind()) || key->value().key.bytes().size() != kNodeIdSize ||
      (key->value().encryption_key && key->value().encryption_key->bytes().size() != kNodeIdSize))
    return err(std::string("not a record key (LMK0:<key>[:<encryption key>], 32 bytes each)"));
  return std::move(*key);
}

Result<KeyPair, std::string> key_pair_word(std::string_view word) {
  auto pair = typed_key_from_text<KeyPair>(word);
  if (!pair || !check_crypto_kind(pair->kind()) || pair->value().key.bytes().size() != kNodeIdSize ||
      pair->value().secret.bytes().size() != kNodeIdSize)
    return err(std::string("not a key pair (LMK0:<public key>:<secret key>, 32 bytes each)"));
  return std::move(*pair);
}

// Decimal digits only, at most `max`.
std::optional<uint32_t> number_word(std::string_view word, uint32_t max) {
  if (word.empty() || word.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Result<uint32_t, std::string> subkey_word(std::string_view word) {
  const std::optional<uint32_t> subkey = number_word(word, std::numeric_limits<uint32_t>::max());
  if (!subkey) return err(std::string("the subkey must be a number from 0 to 4294967295"));
  return *subkey;
}

// What follows the command's first word, without the blanks around it.
std::string_view rest_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  while (i < line.size() && !is_blank(line[i])) ++i;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::size_t end = line.size();
  while (end > i && is_blank(line[end - 1])) --end;
  return line.substr(i, end - i);
}

std::string usage_of(std::string_view name) {
  if (name == "dht_create") return "dht_create <schema json>";
  if (name == "dht_open") return "dht_open <record key> [<key pair>] [direct]";
  if (name == "dht_set") return "dht_set <record key> <subkey> <hex>";
  if (name == "dht_get") return "dht_get <record key> <subkey> [force]";
  if (name == "dht_flush") return "dht_flush <record key> <ms>";
  if (name == "dht_close") return "dht_close <record key>";
  if (name == "status" || name == "validate") return std::string(name) + " <node id> <udp|tcp>";
  if (name == "app_message") return "app_message <node id> <udp|tcp> <hex>";
  if (name == "import_private_route") return "import_private_route <hex>";
  if (name == "release_private_route") return "release_private_route <route id>";
  if (name == "route_message") return "route_message <route id> <hex>";
  return std::string(name);
}

// The commands on DHT records; `line` is the whole line.
Result<Command, std::string> parse_dht_command(std::string_view name, const std::vector<std::string_view>& words,
                                               std::string_view line) {
  const auto usage = [&] { return err("usage: " + usage_of(name)); };
  if (name == "dht_create") {
    if (words.size() < 2) return usage();
    auto schema = schema_from_json(rest_of(line));
    if (!schema) return err(std::move(schema.error()));
    return DhtCreateCommand{std::move(*schema)};
  }
  const bool known = name == "dht_open" || name == "dht_set" || name == "dht_get" || name == "dht_flush" ||
                     name == "dht_close";
  if (!known) return err("unknown command \"" + std::string(name) + "\"");
  // The words each takes, the command's own included.
  const std::size_t least = name == "dht_open" || name == "dht_close" ? 2 : name == "dht_set" ? 4 : 3;
  const std::size_t most = name == "dht_close" ? 2 : name == "dht_flush" ? 3 : 4;
  if (words.size() < least || words.size() > most) return usage();
  auto key = record_key_word(words[1]);
  if (!key) return err(std::move(key.error()));
  if (name == "dht_close") return DhtCloseCommand{std::move(*key)};
  if (name == "dht_open") {
    const bool direct = words.size() > 2 && words.back() == "direct";
    const std::size_t writer_words = words.size() - 2 - (direct ? 1 : 0);
    if (writer_words > 1) return usage();
    if (writer_words == 0) return DhtOpenCommand{std::move(*key), std::nullopt, direct};
    auto writer = key_pair_word(words[2]);
    if (!writer) return err(std::move(writer.error()));
    return DhtOpenCommand{std::move(*key), std::move(*writer), direct};
  }
  if (name == "dht_flush") {
    const std::optional<uint32_t> wait = number_word(words[2], kMaxFlushWaitMs);
    if (!wait) return err("the wait must be a number of milliseconds from 0 to " + std::to_string(kMaxFlushWaitMs));
    return DhtFlushCommand{std::move(*key), *wait};
  }
  auto subkey = subkey_word(words[2]);
  if (!subkey) return err(std::move(subkey.error()));
  if (name == "dht_get") {
    if (words.size() == 4 && words[3] != "force") return usage();
    return DhtGetCommand{std::move(*key), *subkey, words.size() == 4};
  }
  auto data = bytes_of(words[3], "value", kMaxSubkeyValueSize);
  if (!data) return err(std::move(data.error()));
  return DhtSetCommand{std::move(*key), *subkey, std::move(*data)};
}

}  // namespace

std::string_view command_name(const Command& command) {
  struct Names {
    std::string_view operator()(const InfoCommand&) const { return "info"; }
    std::string_view operator()(const TableCommand&) const { return "table"; }
    std::string_view operator()(const AttachmentCommand&) const { return "attachment"; }
    std::string_view operator()(const ReadinessCommand&) const { return "readiness"; }
    std::string_view operator()(const StatusCommand&) const { return "status"; }
    std::string_view operator()(const ValidateCommand&) const { return "validate"; }
    std::string_view operator()(const AppMessageCommand&) const { return "app_message"; }
    std::string_view operator()(const AppMessagesCommand&) const { return "app_messages"; }
    std::string_view operator()(const NewPrivateRouteCommand&) const { return "new_private_route"; }
    std::string_view operator()(const ImportPrivateRouteCommand&) const { return "import_private_route"; }
    std::string_view operator()(const ReleasePrivateRouteCommand&) const { return "release_private_route"; }
    std::string_view operator()(const RouteMessageCommand&) const { return "route_message"; }
    std::string_view operator()(const UpdatesCommand&) const { return "updates"; }
    std::string_view operator()(const RefusalsCommand&) const { return "refusals"; }
    std::string_view operator()(const QuitCommand&) const { return "quit"; }
    std::string_view operator()(const DhtCreateCommand&) const { return "dht_create"; }
    std::string_view operator()(const DhtOpenCommand&) const { return "dht_open"; }
    std::string_view operator()(const DhtSetCommand&) const { return "dht_set"; }
    std::string_view operator()(const DhtGetCommand&) const { return "dht_get"; }
    std::string_view operator()(const DhtFlushCommand&) const { return "dht_flush"; }
    std::string_view operator()(const DhtCloseCommand&) const { return "dht_close"; }
  };
  return std::visit(Names{}, command);
}

std::string_view protocol_word(ProtocolType protocol) { return protocol == ProtocolType::TCP ? "tcp" : "udp"; }

Result<Command, std::string> parse_command(std::string_view line) {
  if (line.size() > kMaxCommandLineSize) return err(std::string("the line is too long"));
  for (char c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && !is_blank(c)) || c == 0x7f)
      return err(std::string("the line holds a control character"));
  const std::vector<std::string_view> words = split_words(line);
  if (words.empty()) return err(std::string("empty command"));
  const std::string_view name = words.front();

  // Commands without arguments.
  static const std::pair<std::string_view, Command> kPlain[] = {{"info", InfoCommand{}},
                                                                {"table", TableCommand{}},
                                                                {"attachment", AttachmentCommand{}},
                                                                {"readiness", ReadinessCommand{}},
                                                                {"app_messages", AppMessagesCommand{}},
                                                                {"refusals", RefusalsCommand{}},
                                                                {"new_private_route", NewPrivateRouteCommand{}},
                                                                {"updates", UpdatesCommand{}},
                                                                {"quit", QuitCommand{}}};
  for (const auto& [plain, command] : kPlain) {
    if (name != plain) continue;
    if (words.size() != 1) return err("usage: " + usage_of(name));
    return command;
  }

  // Commands about private routes.
  if (name == "import_private_route") {
    if (words.size() != 2) return err("usage: " + usage_of(name));
    auto blob = bytes_of(words[1], "blob", kMaxRouteBlobSize);
    if (!blob) return err(std::move(blob.error()));
    return ImportPrivateRouteCommand{std::move(*blob)};
  }
  if (name == "release_private_route") {
    if (words.size() != 2) return err("usage: " + usage_of(name));
    auto id = route_id_word(words[1]);
    if (!id) return err(std::move(id.error()));
    return ReleasePrivateRouteCommand{std::move(*id)};
  }
  if (name == "route_message") {
    if (words.size() != 3) return err("usage: " + usage_of(name));
    auto id = route_id_word(words[1]);
    if (!id) return err(std::move(id.error()));
    auto message = message_of(words[2]);
    if (!message) return err(std::move(message.error()));
    return RouteMessageCommand{std::move(*id), std::move(*message)};
  }

  if (name.starts_with("dht_")) return parse_dht_command(name, words, line);

  const std::size_t expected = name == "app_message" ? 4 : 3;
  if (name != "status" && name != "validate" && name != "app_message")
    return err("unknown command \"" + std::string(name) + "\"");
  if (words.size() != expected) return err("usage: " + usage_of(name));
  auto target = peer_and_protocol(words);
  if (!target) return err(std::move(target.error()));
  if (name == "status") return StatusCommand{std::move(target->peer), target->protocol};
  if (name == "validate") return ValidateCommand{std::move(target->peer), target->protocol};
  auto message = message_of(words[3]);
  if (!message) return err(std::move(message.error()));
  return AppMessageCommand{std::move(target->peer), target->protocol, std::move(*message)};
}

}  // namespace lumerk::test_node
