// What lumerk-test-node reads from outside: its configuration file, its
// command lines, and the RPC workers' log records it keeps refusals from;
// and the members of its readiness reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/test_node/refusal_log.h"
#include "lumerk_core/test_node/test_node.h"
#include "lumerk_core/test_node/test_node_command.h"
#include "lumerk_core/test_node/test_node_config.h"
#include "lumerk_core/test_node/test_node_reply.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk::test_node_input_test {
namespace {

using test_node::parse_command;
using test_node::read_test_node_config;

std::string key_text(uint8_t fill, std::size_t size = 32) {
  return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(size, fill))).to_string();
}
std::string node_id_text(uint8_t fill, std::size_t size = 32) {
  return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(size, fill))).to_string();
}
std::string route_id_text(uint8_t fill, std::size_t size = 32) {
  return RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(size, fill))).to_string();
}

TEST(TestNodeConfig, EveryMemberReachesTheCoresConfiguration) {
  const std::string text = R"({"data_directory": "/tmp/lumerk-node", "namespace": "n1",
    "bootstrap": ["boot.test", "second.test"], "bootstrap_keys": [")" +
                           key_text(3) + R"(", ")" + key_text(4).substr(5) + R"("],
    "listen_address": "10.1.2.3:6000", "address_types": ["ipv4"],
    "detect_address_changes": null, "require_inbound_relay": true, "upnp": true})";
  auto config = read_test_node_config(text);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->program_name, test_node::kTestNodeProgramName);
  EXPECT_EQ(config->namespace_, "n1");
  EXPECT_EQ(config->network.routing_table.bootstrap, (std::vector<std::string>{"boot.test", "second.test"}));
  ASSERT_EQ(config->network.routing_table.bootstrap_keys.size(), 2u);
  EXPECT_EQ(config->network.routing_table.bootstrap_keys[0].to_string(), key_text(3));
  EXPECT_EQ(config->network.routing_table.bootstrap_keys[1].to_string(), key_text(4));
  EXPECT_EQ(config->network.protocol.udp.listen_address, "10.1.2.3:6000");
  EXPECT_EQ(config->network.protocol.tcp.listen_address, "10.1.2.3:6000");
  EXPECT_EQ(config->network.address_types, std::vector<AddressType>{AddressType::IPV4});
  EXPECT_EQ(config->network.detect_address_changes, std::nullopt);
  EXPECT_TRUE(config->network.privacy.require_inbound_relay);
  EXPECT_TRUE(config->network.upnp);
  // The stores lie under the data directory.
  EXPECT_TRUE(config->table_store.directory.starts_with("/tmp/lumerk-node")) << config->table_store.directory;
  EXPECT_TRUE(config->protected_store.always_use_insecure_storage);
}

TEST(TestNodeConfig, AbsentMembersKeepTheCoresDefaultsWithoutWebSocketOrUpnp) {
  auto config = read_test_node_config(R"({"data_directory": "/tmp/d"})");
  ASSERT_TRUE(config) << config.error();
  const LumerkConfig defaults = LumerkConfig::new_with_directories(test_node::kTestNodeProgramName, "lumerk", "",
                                                                   std::string("/tmp/d"), std::string("/tmp/d"));
  EXPECT_EQ(config->network.routing_table.bootstrap, defaults.network.routing_table.bootstrap);
  EXPECT_EQ(config->network.routing_table.bootstrap_keys, defaults.network.routing_table.bootstrap_keys);
  EXPECT_EQ(config->network.detect_address_changes, defaults.network.detect_address_changes);
  EXPECT_EQ(config->network.privacy.require_inbound_relay, defaults.network.privacy.require_inbound_relay);
  EXPECT_TRUE(config->network.protocol.udp.enabled);
  EXPECT_TRUE(config->network.protocol.tcp.listen);
  EXPECT_FALSE(config->network.protocol.ws.listen);
  EXPECT_FALSE(config->network.protocol.ws.connect);
  EXPECT_FALSE(config->network.upnp);
}

TEST(TestNodeConfig, BadFilesAreRefusedWithTheReason) {
  const std::string dir = R"("data_directory": "/tmp/d")";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "not JSON"},
      {"{" + dir, "not JSON"},
      {"{" + dir + "} x", "not JSON"},
      {"[1]", "must be a JSON object"},
      {"{}", "\"data_directory\" is missing"},
      {R"({"data_directory": ""})", "must not be empty"},
      {R"({"data_directory": 7})", "\"data_directory\" must be a string"},
      {"{" + dir + R"(, "colour": "red"})", "unknown member \"colour\""},
      {"{" + dir + ", " + dir + "}", "\"data_directory\" is given twice"},
      {"{" + dir + R"(, "bootstrap": "boot.test"})", "\"bootstrap\" must be a list of strings"},
      {"{" + dir + R"(, "bootstrap": [1]})", "\"bootstrap\" must be a list of strings"},
      {"{" + dir + R"(, "bootstrap": [["a"]]})", "nests too deep"},
      {"{" + dir + R"(, "bootstrap_keys": ["LMK0:abc"]})", "not an LMK0 public key"},
      {"{" + dir + R"(, "bootstrap_keys": [")" + key_text(1, 31) + R"("]})", "not an LMK0 public key"},
      {"{" + dir + R"(, "bootstrap_keys": ["XXXX:)" + key_text(1).substr(5) + R"("]})", "not an LMK0 public key"},
      {"{" + dir + R"(, "address_types": ["ipv5"]})", "unknown address type \"ipv5\""},
      {"{" + dir + R"(, "address_types": ["ipv4", "ipv4"]})", "listed twice"},
      {"{" + dir + R"(, "address_types": []})", "at least one address type"},
      {"{" + dir + R"(, "detect_address_changes": "no"})", "must be true or false"},
      {"{" + dir + R"(, "upnp": 1})", "\"upnp\" must be true or false"},
      {"{" + dir + R"(, "require_inbound_relay": null})", "\"require_inbound_relay\" must be true or false"},
      {"{" + dir + R"(, "namespace": "a/b"})", "invalid configuration"},
      {"{" + dir + ", \"namespace\": \"\xff\"}", "not JSON"},
      {"{" + dir + R"(, "namespace": ")" + std::string(test_node::kMaxConfigFileSize, 'a') + "\"}", "too long"},
  };
  for (const auto& c : cases) {
    auto config = read_test_node_config(c.text);
    ASSERT_FALSE(config) << c.text.substr(0, 200);
    EXPECT_NE(config.error().find(c.error), std::string::npos) << c.text.substr(0, 200) << " -> " << config.error();
  }
  EXPECT_FALSE(test_node::load_test_node_config("/nonexistent/lumerk-test-node.json"));
}

TEST(TestNodeCommand, CommandsAndTheirArguments) {
  for (const char* plain : {"info", "table", "attachment", "readiness", "app_messages", "refusals", "new_private_route",
                            "updates", "quit"}) {
    auto command = parse_command(std::string(" \t") + plain + "  ");
    ASSERT_TRUE(command) << plain << ": " << command.error();
    EXPECT_EQ(test_node::command_name(*command), plain);
  }
  const std::string peer = node_id_text(9);
  auto status = parse_command("status " + peer + " tcp");
  ASSERT_TRUE(status) << status.error();
  const auto& s = std::get<test_node::StatusCommand>(*status);
  EXPECT_EQ(s.peer.to_string(), peer);
  EXPECT_EQ(s.protocol, ProtocolType::TCP);
  // The bare form of an id has the kind LMK0.
  auto validate = parse_command("validate\t" + peer.substr(5) + "\tudp");
  ASSERT_TRUE(validate) << validate.error();
  EXPECT_EQ(std::get<test_node::ValidateCommand>(*validate).peer.to_string(), peer);
  EXPECT_EQ(std::get<test_node::ValidateCommand>(*validate).protocol, ProtocolType::UDP);
  auto message = parse_command("app_message " + peer + " udp 00fFa9");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(std::get<test_node::AppMessageCommand>(*message).message, (std::vector<uint8_t>{0x00, 0xff, 0xa9}));
  EXPECT_TRUE(parse_command("app_message " + peer + " udp " + std::string(2 * test_node::kMaxAppMessageSize, '7')));

  const std::string route = route_id_text(4);
  auto routed = parse_command("route_message " + route + " 0aB1");
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_EQ(test_node::command_name(*routed), "route_message");
  EXPECT_EQ(std::get<test_node::RouteMessageCommand>(*routed).route_id.to_string(), route);
  EXPECT_EQ(std::get<test_node::RouteMessageCommand>(*routed).message, (std::vector<uint8_t>{0x0a, 0xb1}));
  auto release = parse_command("release_private_route " + route.substr(5));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(std::get<test_node::ReleasePrivateRouteCommand>(*release).route_id.to_string(), route);
  auto import = parse_command("import_private_route " + std::string(2 * test_node::kMaxRouteBlobSize, 'c'));
  ASSERT_TRUE(import) << import.error();
  EXPECT_EQ(std::get<test_node::ImportPrivateRouteCommand>(*import).blob,
            std::vector<uint8_t>(test_node::kMaxRouteBlobSize, 0xcc));
  // The longest import line is within the line limit.
  EXPECT_LT(std::string("import_private_route ").size() + 2 * test_node::kMaxRouteBlobSize,
            test_node::kMaxCommandLineSize);
}

TEST(TestNodeCommand, BadLinesAreRefusedWithTheReason) {
  const std::string peer = node_id_text(9);
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"", "empty command"},
      {" \t ", "empty command"},
      {"hello", "unknown command \"hello\""},
      {"INFO", "unknown command"},
      {"info now", "usage: info"},
      {"status", "usage: status <node id> <udp|tcp>"},
      {"status " + peer, "usage: status"},
      {"status " + peer + " udp extra", "usage: status"},
      {"status " + peer + " ws", "unknown protocol \"ws\""},
      {"status " + peer + " UDP", "unknown protocol"},
      {"status LMK0:abc udp", "not a node id"},
      {"status LMK0:" + std::string(43, '*') + " udp", "not a node id"},
      {"status " + node_id_text(9, 31) + " udp", "not a node id"},
      {"status XXXX:" + peer.substr(5) + " udp", "not a node id"},
      {"validate " + peer, "usage: validate"},
      {"app_message " + peer + " udp", "usage: app_message <node id> <udp|tcp> <hex>"},
      {"app_message " + peer + " udp abc", "even number"},
      {"app_message " + peer + " udp zz", "hexadecimal"},
      {"app_message " + peer + " udp " + std::string(2 * test_node::kMaxAppMessageSize + 2, '7'), "longer than"},
      {"new_private_route 2", "usage: new_private_route"},
      {"updates all", "usage: updates"},
      {"import_private_route", "usage: import_private_route <hex>"},
      {"import_private_route ab cd", "usage: import_private_route"},
      {"import_private_route abc", "the blob must be an even number"},
      {"import_private_route 0g", "the blob must be hexadecimal"},
      {"import_private_route " + std::string(2 * test_node::kMaxRouteBlobSize + 2, 'a'), "the blob is longer than"},
      {"release_private_route", "usage: release_private_route <route id>"},
      {"release_private_route " + route_id_text(1, 31), "not a route id"},
      {"release_private_route XXXX:" + route_id_text(1).substr(5), "not a route id"},
      {"release_private_route " + route_id_text(1) + " " + route_id_text(2), "usage: release_private_route"},
      {"route_message " + route_id_text(1), "usage: route_message <route id> <hex>"},
      {"route_message " + route_id_text(1) + " 0", "the message must be an even number"},
      {"route_message " + route_id_text(1) + " xy", "the message must be hexadecimal"},
      {"route_message LMK0:abc 00", "not a route id"},
      {"route_message " + route_id_text(1) + " " + std::string(2 * test_node::kMaxAppMessageSize + 2, '7'),
       "the message is longer than"},
      {"info\r", "control character"},
      {std::string("info\0", 5), "control character"},
      {std::string(test_node::kMaxCommandLineSize + 1, 'a'), "too long"},
  };
  for (const auto& c : cases) {
    auto command = parse_command(c.line);
    ASSERT_FALSE(command) << c.line.substr(0, 120);
    EXPECT_NE(command.error().find(c.error), std::string::npos) << c.line.substr(0, 120) << " -> " << command.error();
  }
}

std::string record_key_text(uint8_t fill, std::optional<uint8_t> secret_fill = uint8_t{0x5e}, std::size_t size = 32) {
  std::optional<BareSharedSecret> secret;
  if (secret_fill) secret = BareSharedSecret(std::vector<uint8_t>(size, *secret_fill));
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(size, fill)), secret})
      .secret_text();
}
std::string key_pair_text(uint8_t fill, std::size_t secret_size = 32) {
  return make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill)),
                       BareSecretKey(std::vector<uint8_t>(secret_size, 0x77)))
      .secret_text();
}

TEST(TestNodeDhtCommand, CommandsAndTheirArguments) {
  auto dflt = parse_command(R"(dht_create  {"DFLT": {"o_cnt": 3}}  )");
  ASSERT_TRUE(dflt) << dflt.error();
  EXPECT_EQ(std::get<test_node::DhtCreateCommand>(*dflt).schema, DHTSchema(DHTSchemaDFLT{3}));
  // A member key in either text form; tabs inside the schema.
  auto smpl = parse_command("dht_create {\"SMPL\":\t{\"o_cnt\": 1, \"members\": [{\"m_key\": \"" + key_text(2) +
                            "\", \"m_cnt\": 2}, {\"m_cnt\": 0, \"m_key\": \"" + key_text(3).substr(5) + "\"}]}}");
  ASSERT_TRUE(smpl) << smpl.error();
  const DHTSchema expected(DHTSchemaSMPL{
      1, {{BareMemberId(std::vector<uint8_t>(32, 2)), 2}, {BareMemberId(std::vector<uint8_t>(32, 3)), 0}}});
  EXPECT_EQ(std::get<test_node::DhtCreateCommand>(*smpl).schema, expected);
  EXPECT_EQ(test_node::command_name(*smpl), "dht_create");

  const std::string key = record_key_text(1);
  auto open = parse_command("dht_open " + key);
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(std::get<test_node::DhtOpenCommand>(*open).key.secret_text(), key);
  EXPECT_FALSE(std::get<test_node::DhtOpenCommand>(*open).writer);
  // A bare key without an encryption key has the kind LMK0.
  const std::string bare = record_key_text(1, std::nullopt);
  auto writer_open = parse_command("dht_open " + bare.substr(5) + " " + key_pair_text(4));
  ASSERT_TRUE(writer_open) << writer_open.error();
  EXPECT_EQ(std::get<test_node::DhtOpenCommand>(*writer_open).key.secret_text(), bare);
  ASSERT_TRUE(std::get<test_node::DhtOpenCommand>(*writer_open).writer);
  EXPECT_EQ(std::get<test_node::DhtOpenCommand>(*writer_open).writer->secret_text(), key_pair_text(4));
  EXPECT_FALSE(std::get<test_node::DhtOpenCommand>(*open).direct);
  EXPECT_FALSE(std::get<test_node::DhtOpenCommand>(*writer_open).direct);
  // "direct" last, with or without a writer.
  auto direct = parse_command("dht_open " + key + "\tdirect ");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_TRUE(std::get<test_node::DhtOpenCommand>(*direct).direct);
  EXPECT_FALSE(std::get<test_node::DhtOpenCommand>(*direct).writer);
  auto writer_direct = parse_command("dht_open " + key + " " + key_pair_text(4) + " direct");
  ASSERT_TRUE(writer_direct) << writer_direct.error();
  EXPECT_TRUE(std::get<test_node::DhtOpenCommand>(*writer_direct).direct);
  ASSERT_TRUE(std::get<test_node::DhtOpenCommand>(*writer_direct).writer);
  EXPECT_EQ(std::get<test_node::DhtOpenCommand>(*writer_direct).writer->secret_text(), key_pair_text(4));

  auto set = parse_command("dht_set " + key + " 4294967295 " + std::string(2 * kMaxSubkeyValueSize, 'A'));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(std::get<test_node::DhtSetCommand>(*set).subkey, 4294967295u);
  EXPECT_EQ(std::get<test_node::DhtSetCommand>(*set).data, std::vector<uint8_t>(kMaxSubkeyValueSize, 0xaa));
  auto get = parse_command("dht_get " + key + " 0");
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(std::get<test_node::DhtGetCommand>(*get).subkey, 0u);
  EXPECT_FALSE(std::get<test_node::DhtGetCommand>(*get).force_refresh);
  auto forced = parse_command("dht_get " + key + " 007 force");
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(std::get<test_node::DhtGetCommand>(*forced).subkey, 7u);
  EXPECT_TRUE(std::get<test_node::DhtGetCommand>(*forced).force_refresh);
  auto flush = parse_command("dht_flush " + key + " " + std::to_string(test_node::kMaxFlushWaitMs));
  ASSERT_TRUE(flush) << flush.error();
  EXPECT_EQ(std::get<test_node::DhtFlushCommand>(*flush).wait_ms, test_node::kMaxFlushWaitMs);
  auto close = parse_command("dht_close " + key);
  ASSERT_TRUE(close) << close.error();
  EXPECT_EQ(test_node::command_name(*close), "dht_close");
  // The longest set line is within the line limit.
  EXPECT_LT(("dht_set " + key + " 4294967295 ").size() + 2 * kMaxSubkeyValueSize, test_node::kMaxCommandLineSize);
}

TEST(TestNodeDhtCommand, BadLinesAreRefusedWithTheReasonAndNoSecret) {
  const std::string key = record_key_text(1);
  const std::string pair = key_pair_text(4);
  const std::string member = key_text(2);
  const auto create = [](const std::string& schema) { return "dht_create " + schema; };
  const auto smpl_member = [](const std::string& m) { return R"({"SMPL": {"o_cnt": 1, "members": [)" + m + "]}}"; };
  std::string many_members;
  for (std::size_t i = 0; i <= kMaxSchemaMembers; ++i)
    many_members += std::string(i ? "," : "") + R"({"m_key": ")" + member + R"(", "m_cnt": 0})";
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"dht_create", "usage: dht_create <schema json>"},
      {"dht_create  \t", "usage: dht_create"},
      {create("DFLT"), "not JSON"},
      {create(R"({"DFLT": {"o_cnt": 1}} x)"), "not JSON"},
      {create(R"([1])"), "must be a JSON object"},
      {create(R"({})"), "one member, \"DFLT\" or \"SMPL\""},
      {create(R"({"DFLT": {"o_cnt": 1}, "SMPL": {"o_cnt": 1, "members": []}})"), "one member"},
      {create(R"({"dflt": {"o_cnt": 1}})"), "unknown schema kind \"dflt\""},
      {create(R"({"DFLT": 1})"), "the DFLT schema must be a JSON object"},
      {create(R"({"DFLT": {}})"), "\"o_cnt\" is missing in the DFLT schema"},
      {create(R"({"DFLT": {"o_cnt": 1, "colour": 2}})"), "unknown member \"colour\""},
      {create(R"({"DFLT": {"o_cnt": 1, "o_cnt": 2}})"), "\"o_cnt\" is given twice"},
      {create(R"({"DFLT": {"o_cnt": -1}})"), "whole number from 0 to 65535"},
      {create(R"({"DFLT": {"o_cnt": 1.5}})"), "whole number"},
      {create(R"({"DFLT": {"o_cnt": "1"}})"), "whole number"},
      {create(R"({"DFLT": {"o_cnt": 65536}})"), "whole number"},
      {create(R"({"DFLT": {"o_cnt": 18446744073709551616}})"), "whole number"},
      {create(R"({"DFLT": {"o_cnt": 0}})"), "must have at least one subkey"},
      {create(R"({"DFLT": {"o_cnt": 1025}})"), "too many subkeys"},
      {create(R"({"SMPL": {"o_cnt": 1}})"), "\"members\" is missing"},
      {create(R"({"SMPL": {"o_cnt": 1, "members": {}}})"), "\"members\" must be a list"},
      {create(smpl_member("1")), "the member must be a JSON object"},
      {create(smpl_member(R"({"m_key": 5, "m_cnt": 1})")), "\"m_key\" must be an LMK0 public key"},
      {create(smpl_member(R"({"m_key": ")" + key_text(2, 31) + R"(", "m_cnt": 1})")), "LMK0 public key"},
      {create(smpl_member(R"({"m_key": "XXXX:)" + member.substr(5) + R"(", "m_cnt": 1})")), "LMK0 public key"},
      {create(smpl_member(R"({"m_key": ")" + member + R"("})")), "\"m_cnt\" is missing in the member"},
      {create(smpl_member(R"({"m_key": ")" + member + R"(", "m_cnt": 1024})")), "too many subkeys"},
      {create(smpl_member(many_members)), "at most 256 members"},
      {create(R"({"DFLT": {"o_cnt": [[[1]]]}})"), "nests too deep"},
      {create(std::string(5000, '[') + std::string(5000, ']')), "nests too deep"},
      {"dht_open", "usage: dht_open <record key> [<key pair>] [direct]"},
      {"dht_open " + key + " direct " + pair, "usage: dht_open"},
      {"dht_open " + key + " " + pair + " direct direct", "usage: dht_open"},
      {"dht_open " + key + " direct direct", "not a key pair"},
      {"dht_open " + key + " Direct", "not a key pair"},
      {"dht_open direct", "not a record key"},
      {"dht_open " + key + " " + pair + " x", "usage: dht_open"},
      {"dht_open LMK0:abc", "not a record key"},
      {"dht_open " + record_key_text(1, 0x5e, 31), "not a record key"},
      {"dht_open " + key + ":" + key.substr(5), "not a record key"},
      {"dht_open XXXX:" + key.substr(5), "not a record key"},
      {"dht_open " + record_key_text(1, std::nullopt) + ":AAAA", "not a record key"},
      {"dht_open " + key + " " + key_pair_text(4, 31), "not a key pair"},
      {"dht_open " + key + " " + member, "not a key pair"},
      {"dht_open " + key + " XXXX:" + pair.substr(5), "not a key pair"},
      {"dht_set " + key + " 0", "usage: dht_set <record key> <subkey> <hex>"},
      {"dht_set " + key + " 0 00 00", "usage: dht_set"},
      {"dht_set " + key + " -1 00", "the subkey must be a number from 0 to 4294967295"},
      {"dht_set " + key + " 4294967296 00", "the subkey must be a number"},
      {"dht_set " + key + " 0x1 00", "the subkey must be a number"},
      {"dht_set " + key + " 99999999999 00", "the subkey must be a number"},
      {"dht_set " + key + " 0 abc", "the value must be an even number"},
      {"dht_set " + key + " 0 zz", "the value must be hexadecimal"},
      {"dht_set " + key + " 0 " + std::string(2 * kMaxSubkeyValueSize + 2, 'a'), "the value is longer than 32768"},
      {"dht_get " + key, "usage: dht_get <record key> <subkey> [force]"},
      {"dht_get " + key + " 1 FORCE", "usage: dht_get"},
      {"dht_get " + key + " 1 force now", "usage: dht_get"},
      {"dht_get " + key + " one", "the subkey must be a number"},
      {"dht_flush " + key, "usage: dht_flush <record key> <ms>"},
      {"dht_flush " + key + " " + std::to_string(test_node::kMaxFlushWaitMs + 1), "from 0 to 3600000"},
      {"dht_flush " + key + " 1.5", "milliseconds"},
      {"dht_close", "usage: dht_close <record key>"},
      {"dht_close " + key + " 1", "usage: dht_close"},
      {"dht_watch " + key, "unknown command \"dht_watch\""},
  };
  for (const auto& c : cases) {
    auto command = parse_command(c.line);
    ASSERT_FALSE(command) << c.line.substr(0, 160);
    EXPECT_NE(command.error().find(c.error), std::string::npos) << c.line.substr(0, 160) << " -> " << command.error();
    // Neither the record's encryption key nor a secret key is repeated.
    EXPECT_EQ(command.error().find(key.substr(key.rfind(':') + 1)), std::string::npos) << command.error();
    EXPECT_EQ(command.error().find(pair.substr(pair.rfind(':') + 1)), std::string::npos) << command.error();
  }
}

TEST(TestNodeReplies, ReadinessGivesTheNodeCountOnlyWhileTheDialInfoAwaitsConfirmation) {
  using Inbound = PublicInternetInboundStage;
  using Outbound = PublicInternetReadinessStage;
  const struct {
    Outbound outbound;
    Inbound inbound;
    bool published;
    uint64_t counted;
    nlohmann::json expected;
  } cases[] = {
      {Outbound::NeedsBootstrap,
       Inbound::NeedsDialInfoConfirmation,
       false,
       4,
       {{"command", "readiness"},
        {"ok", true},
        {"outbound", "NeedsBootstrap"},
        {"inbound", "NeedsDialInfoConfirmation"},
        {"published", false},
        {"nodes_counted", 4},
        {"nodes_needed", DialInfoConfirmer::kRequiredNodes}}},
      {Outbound::NeedsPublishedPeerInfo,
       Inbound::NeedsDialInfoConfirmation,
       false,
       0,
       {{"command", "readiness"},
        {"ok", true},
        {"outbound", "NeedsPublishedPeerInfo"},
        {"inbound", "NeedsDialInfoConfirmation"},
        {"published", false},
        {"nodes_counted", 0},
        {"nodes_needed", DialInfoConfirmer::kRequiredNodes}}},
      {Outbound::NeedsPublishedPeerInfo,
       Inbound::NeedsRelays,
       false,
       7,
       {{"command", "readiness"},
        {"ok", true},
        {"outbound", "NeedsPublishedPeerInfo"},
        {"inbound", "NeedsRelays"},
        {"published", false},
        {"nodes_counted", nullptr},
        {"nodes_needed", nullptr}}},
      {Outbound::ReadyToOperate,
       Inbound::ReadyToPublish,
       true,
       7,
       {{"command", "readiness"},
        {"ok", true},
        {"outbound", "ReadyToOperate"},
        {"inbound", "ReadyToPublish"},
        {"published", true},
        {"nodes_counted", nullptr},
        {"nodes_needed", nullptr}}},
      {Outbound::Invalid,
       Inbound::Invalid,
       false,
       2,
       {{"command", "readiness"},
        {"ok", true},
        {"outbound", "Invalid"},
        {"inbound", "Invalid"},
        {"published", false},
        {"nodes_counted", nullptr},
        {"nodes_needed", nullptr}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test_node::readiness_reply(c.outbound, c.inbound, c.published, DialInfoConfirmer::NodeCount{c.counted}),
              c.expected)
        << c.expected.dump();
}

// A reply's bytes (a value's "data", a message, a route's blob) are two
// lowercase digits a byte, which a dht_set line takes back as the same bytes.
TEST(TestNodeReplies, BytesAreTwoLowercaseHexDigitsAByteAndReadBack) {
  const struct {
    std::vector<uint8_t> bytes;
    std::string hex;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0, 0xff}, "0ff0ff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_node::hex_of(c.bytes), c.hex);

  std::vector<uint8_t> every(512);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i * 7);
  auto set = parse_command("dht_set " + record_key_text(1) + " 0 " + test_node::hex_of(every));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(std::get<test_node::DhtSetCommand>(*set).data, every);
}

log::Record worker_record(std::string message) {
  return log::Record{log::Level::Debug, "network_result", std::move(message), {}};
}

TEST(TestNodeRefusals, TheWorkersRecordsGiveKindReasonAndHeader) {
  auto refused = test_node::refusal_of(
      worker_record("Invalid message(Direct BareNodeId senders are not allowed for AppMessage) at rpc_processor.cpp in "
                    "lumerk::RPCProcessor::rpc_worker: msg.header=MessageHeader { timestamp: 1, body_len: 2, detail: "
                    "Direct(Envelope { .. }) }"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, "Invalid message");
  EXPECT_EQ(refused->reason, "Direct BareNodeId senders are not allowed for AppMessage");
  EXPECT_EQ(refused->header, "Direct");
  // A reason with parentheses of its own; no header when debug text was off.
  refused =
      test_node::refusal_of(worker_record("ServiceUnavailable(app (message) is not available) at rpc_processor.cpp in "
                                          "lumerk::RPCProcessor::rpc_worker"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, "ServiceUnavailable");
  EXPECT_EQ(refused->reason, "app (message) is not available");
  EXPECT_EQ(refused->header, "");
  refused = test_node::refusal_of(worker_record("Timeout at rpc_processor.cpp in lumerk::RPCProcessor::rpc_worker"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, "Timeout");
  EXPECT_EQ(refused->reason, "");

  // Other records are not refusals.
  EXPECT_FALSE(test_node::refusal_of(worker_record("processing sender peer info: id=x")));
  EXPECT_FALSE(test_node::refusal_of(worker_record(" at rpc_processor.cpp in lumerk::RPCProcessor::rpc_worker")));
  log::Record other = worker_record("Timeout at rpc_processor.cpp in lumerk::RPCProcessor::rpc_worker");
  other.target = "rpc";
  EXPECT_FALSE(test_node::refusal_of(other));
}

TEST(TestNodeRefusals, TheLogKeepsTheNewestAndPassesRecordsOn) {
  auto next = std::make_shared<log::CaptureSink>();
  test_node::RefusalLog refusals(next, log::Level::Info);
  const std::size_t total = test_node::RefusalLog::kMaxRefusals + 5;
  for (std::size_t i = 0; i < total; ++i)
    refusals.write(worker_record("Invalid message(r" + std::to_string(i) +
                                 ") at rpc_processor.cpp in lumerk::RPCProcessor::rpc_worker"));
  refusals.write(log::Record{log::Level::Warn, "net", "a warning", {}});
  const std::vector<test_node::Refusal> kept = refusals.refusals();
  ASSERT_EQ(kept.size(), test_node::RefusalLog::kMaxRefusals);
  EXPECT_EQ(kept.front().reason, "r5");
  EXPECT_EQ(kept.back().reason, "r" + std::to_string(total - 1));
  EXPECT_EQ(refusals.dropped(), 5u);
  // Only the records up to the next sink's level reach it.
  const std::vector<log::Record> passed = next->records();
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed.front().message, "a warning");
}

// Installed over a log with no level of its own, the sink has the
// workers' debug records built and kept, and no other target's debug
// record built.
TEST(TestNodeRefusals, TheInstalledLogBuildsOnlyTheWorkersDebugRecords) {
  log::ScopedCapture capture;
  log::set_max_level(log::Level{0});
  const std::shared_ptr<test_node::RefusalLog> refusals = test_node::RefusalLog::install();
  EXPECT_FALSE(log::enabled(log::Level::Debug));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "rpc"));
  EXPECT_TRUE(log::enabled(log::Level::Debug, "network_result"));
  int built = 0;
  log::debug("rpc", [&] {
    ++built;
    return std::string("Timeout at rpc_processor.cpp in lumerk::RPCProcessor::rpc_worker");
  });
  EXPECT_EQ(built, 0);
  log::emit(worker_record("Invalid message(bad) at rpc_processor.cpp in lumerk::RPCProcessor::rpc_worker"));
  const std::vector<test_node::Refusal> kept = refusals->refusals();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().reason, "bad");
  log::watch_target("network_result", log::Level{0});
}

}  // namespace
}  // namespace lumerk::test_node_input_test
