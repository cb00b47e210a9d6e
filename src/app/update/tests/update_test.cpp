// The update check: its set-up texts and their order, the error chain's
// text, versions and their precedence, release dates, the manifest reader's
// answers to good and bad manifests, and the whole check against a real
// HTTPS server on loopback (certificates made with openssl by the server):
// the answers, the request's headers, TLS failures, redirects, a stalled
// server and an endless body.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/app/app_config.h"
#include "src/app/commands/commands.h"
#include "src/app/commands/diagnostics.h"
#include "src/app/setup/program_state.h"
#include "src/app/update/install.h"
#include "src/app/update/manifest.h"
#include "src/app/update/minisign.h"
#include "src/app/update/package.h"
#include "src/app/update/previous_instance.h"
#include "src/app/update/updater.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"

extern char** environ;

namespace tarnwick_app::update {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- the pure parts ------------------------------------------------------

TEST(UpdateErrorChain, JoinsDistinctNonEmptyMessagesOutsideIn) {
  struct Case {
    UpdateError error;
    std::string expected;
  };
  const Case cases[] = {
      {UpdateError("alone"), "alone"},
      {UpdateError("shared", UpdateError("shared", UpdateError("inner"))), "shared -> inner"},
      {UpdateError("outer", UpdateError("", UpdateError("inner"))), "outer -> inner"},
      {UpdateError("outer", UpdateError("")), "outer"},
      {UpdateError("a", UpdateError("b", UpdateError("a"))), "a -> b -> a"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_chain_text(c.error), c.expected);
}

TEST(SemanticVersions, ParseAndPrecedence) {
  auto v = [](std::string_view text) {
    auto parsed = parse_semantic_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : SemanticVersion{};
  };
  // Each row is older than the next.
  const char* ascending[] = {"1.0.8",         "1.0.9-alpha",
                             "1.0.9-alpha.1", "1.0.9-alpha.beta",
                             "1.0.9-beta.2",  "1.0.9-beta.11",
                             "1.0.9-rc.1",    "1.0.9",
                             "1.0.9+b",       "1.0.9+b.1",
                             "1.0.10",        "1.1.0",
                             "2.0.0",         "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_versions(v(ascending[i]), v(ascending[i + 1])), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(v(ascending[i + 1]), v(ascending[i])), 0) << ascending[i + 1];
  }
  EXPECT_EQ(compare_versions(v("1.0.9-rc.1+b"), v("1.0.9-rc.1+b")), 0);
  // Numeric pre-release identifiers below alphanumeric ones, whatever their digits.
  EXPECT_LT(compare_versions(v("1.0.0-999"), v("1.0.0-a")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-99999999999999999999999"), v("1.0.0-0a")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-9"), v("1.0.0-10")), 0);
  // Build identifiers may have leading zeros; they still differ from the plain number.
  EXPECT_NE(compare_versions(v("1.0.0+01"), v("1.0.0+1")), 0);
  EXPECT_EQ(v("1.2.3-rc.1+b.7").to_string(), "1.2.3-rc.1+b.7");

  for (std::string_view bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b",
                               "v1.0.0", " 1.0.0", "1.0.0 ", "1.0.0-a_b", "18446744073709551616.0.0", "1.-1.0"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

// The old program's id as the install hands it over: digits of a positive
// process id only. A number past a process id's range once wrapped round to
// a small one ("4294967297" named process 1).
TEST(PreviousInstance, ReadsOnlyAWholeProcessId) {
  EXPECT_EQ(parse_previous_pid("4242"), std::optional<pid_t>(4242));
  EXPECT_EQ(parse_previous_pid("007"), std::optional<pid_t>(7));
  EXPECT_EQ(parse_previous_pid("2147483647"), std::optional<pid_t>(2147483647));
  for (const char* bad :
       {"", "0", "-7", "+7", " 7", "7 ", "12abc", "0x10", "4294967297", "2147483648", "99999999999999999999"})
    EXPECT_EQ(parse_previous_pid(bad), std::nullopt) << bad;
}

TEST(ReleaseDates, ReadAndWritten) {
  struct Case {
    std::string_view pub_date;
    std::string expected;
  };
  const Case cases[] = {
      {"2026-03-01T08:05:00Z", "2026-03-01 8:05:00.0 +00:00:00"},
      {"2026-03-01T18:05:00.250+02:00", "2026-03-01 18:05:00.25 +02:00:00"},
      {"2026-03-01T00:00:59.123456789-05:30", "2026-03-01 0:00:59.123456789 -05:30:00"},
      {"2026-03-01T10:00:00-00:30", "2026-03-01 10:00:00.0 -00:30:00"},
      {"2024-02-29t23:59:59.0000000001z", "2024-02-29 23:59:59.0 +00:00:00"},
      {"0000-01-01T00:00:00+23:59", "0000-01-01 0:00:00.0 +23:59:00"},
  };
  for (const auto& c : cases) {
    auto date = parse_rfc3339(c.pub_date);
    ASSERT_TRUE(date) << c.pub_date << ": " << date.error();
    EXPECT_EQ(release_date_text(*date), c.expected) << c.pub_date;
  }
  ReleaseDate far{10000, 1, 2, 3, 4, 5, 600000000, 3600};
  EXPECT_EQ(release_date_text(far), "+10000-01-02 3:04:05.6 +01:00:00");
  ReleaseDate before{-44, 3, 15, 12, 0, 0, 0, -3661};
  EXPECT_EQ(release_date_text(before), "-0044-03-15 12:00:00.0 -01:01:01");

  for (std::string_view bad :
       {"", "2026-03-01", "2026-03-01T08:05:00", "2026-13-01T08:05:00Z", "2026-02-29T08:05:00Z", "2026-04-31T08:05:00Z",
        "2026-03-01T24:00:00Z", "2026-03-01T08:60:00Z", "2026-03-01T08:05:60Z", "2026-03-01 08:05:00Z",
        "2026-03-01T08:05:00.Z", "2026-03-01T08:05:00+2:00", "2026-03-01T08:05:00+24:00", "2026-03-01T08:05:00Z ",
        "10000-01-01T00:00:00Z", "2026-3-01T08:05:00Z", "2026-03-01T08:05:00+02"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

std::string read_error(std::string_view body) {
  auto m = read_release_manifest(body);
  return m ? std::string("read") : error_chain_text(m.error());
}

TEST(ReleaseManifestReader, BadManifestsAnswerTheReadersMessage) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"", "error decoding response body -> expected a value at 0"},
      {"{\"version\":\"1.1.0\"", "error decoding response body -> expected ',' or '}' at 18"},
      {"{\"version\":\"1.1.0\"} x", "error decoding response body -> trailing characters at 20"},
      {"{\"version\":\"\xff\"}", "error decoding response body -> invalid UTF-8 at 12"},
      {"[\"1.1.0\"]", "expected an object for the release manifest at 0"},
      {"{}", "missing member \"version\" at 0"},
      {R"({"version":110})", "expected a string for \"version\" at 11"},
      {R"({"version":"1.1"})", "invalid value for `version`: \"1.1\" is not a semantic version at 11"},
      {R"({"version":"1.1.0","version":"1.2.0"})", "repeated key \"version\" at 19"},
      {R"({"name":"1.1.0","version":"1.1.0"})", "repeated key \"version\" at 16"},
      {R"({"version":"1.1.0","name":"1.1.0"})", "repeated key \"version\" at 19"},
      {R"({"version":"1.1.0","notes":"a","notes":"b"})", "repeated key \"notes\" at 31"},
      {R"({"version":"1.1.0","notes":5})", "expected a string or null for \"notes\" at 27"},
      {R"({"version":"1.1.0","pub_date":"yesterday"})",
       "invalid value for `pub_date`: expected 4 digits for the year at byte 0 at 30"},
      {R"({"version":"1.1.0"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.1.0","url":null,"signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.1.0","url":"https://x/p"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.1.0","url":"no-scheme","signature":"s"})",
       "invalid value for `url`: not an absolute URL at 25"},
      {R"({"version":"1.1.0","platforms":[]})", "expected an object for \"platforms\" at 31"},
      {R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"https://x/p"}}})",
       "missing member \"signature\" of platform \"linux-x86_64\" at 47"},
      {R"({"version":"1.1.0","platforms":{"a":{"url":"https://x/p","signature":"s"},"a":{}}})",
       "repeated key \"a\" at 74"},
      {R"({"version":"1.1.0","platforms":{"a":{"url":1,"signature":"s"}}})", "expected a string for \"url\" at 43"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.body), c.expected) << c.body;
}

TEST(ReleaseManifestReader, GoodManifestsSkipUnknownKeysAtAnyDepth) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto m = read_release_manifest(R"({"extra":)" + deep +
                                 R"(,"name":"vvv2.0.0-rc.1+7","notes":null,"pub_date":null,)"
                                 R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s","x":1}},)"
                                 R"("url":"https://h/q"})");
  ASSERT_TRUE(m) << error_chain_text(m.error());
  EXPECT_EQ(m->version.to_string(), "2.0.0-rc.1+7");
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
  ASSERT_TRUE(m->platforms);
  EXPECT_FALSE(m->package);
  auto package = select_package(*m, target_keys());
  ASSERT_TRUE(package);
  EXPECT_EQ(package->url, "https://h/p");

  EXPECT_EQ(target_keys(), std::vector<std::string>{"linux-x86_64"});
  EXPECT_EQ(windows_target_keys("nsis"), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(windows_target_keys(std::nullopt), std::vector<std::string>{"windows-x86_64"});
  auto windows_only = read_release_manifest(
      R"({"version":"1.0.0","platforms":{"windows-x86_64-nsis":{"url":"https://h/p","signature":"s"}}})");
  ASSERT_TRUE(windows_only);
  EXPECT_EQ(error_chain_text(select_package(*windows_only, target_keys()).error()),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");
  EXPECT_TRUE(select_package(*windows_only, windows_target_keys("nsis")));
}

// ---- set-up ----------------------------------------------------------------

TEST(UpdaterSetUp, TextsInTheirOrder) {
  struct Case {
    std::string endpoint;
    std::string key;
    std::string expected;
  };
  const std::string key_text = "This build was not release-signed for in-app updates.";
  const std::string good = "https://updates.test/downloads/messenger/latest.json";
  const Case cases[] = {
      {"not a url", "", "Invalid update endpoint: Bad scheme"},
      {"not a url", "key", "Invalid update endpoint: Bad scheme"},
      {"https://", "key", "Invalid update endpoint: No host part in the URL"},
      {good, "", key_text},
      {good, " \n\t\r\n ", key_text},
      {good, "\u00a0\u3000\u2028", key_text},
      {"http://updates.test/downloads/messenger/latest.json", "key",
       "Could not configure update endpoint: The configured updater endpoint must use a secure protocol like "
       "`https`."},
      {"ftp://updates.test/latest.json", "key",
       "Could not configure update endpoint: The configured updater endpoint must use a secure protocol like "
       "`https`."},
      {good, "\n key \n", ""},
  };
  for (const auto& c : cases) {
    UpdateSettings settings;
    settings.endpoint = c.endpoint;
    settings.public_key = c.key;
    auto updater = build_signed_updater(settings);
    EXPECT_EQ(updater ? std::string() : updater.error(), c.expected) << c.endpoint << " / " << c.key;
    if (updater) EXPECT_EQ(updater->public_key(), "key");
  }
  // The program's own settings: the manifest's path, no key by default.
  auto own = build_update_settings();
  EXPECT_TRUE(own.endpoint.starts_with("https://")) << own.endpoint;
  EXPECT_TRUE(own.endpoint.ends_with("/downloads/messenger/latest.json")) << own.endpoint;
  EXPECT_EQ(user_agent(), "tarnwick-updater/1.0.9");
}

// ---- the check against a real HTTPS server ---------------------------------

class ManifestServer {
 public:
  ManifestServer() {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string script = (lumerk::testing::source_dir() / "src/app/update/tests/manifest_server.py").string();
    const std::string root = dir_.path().string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(root.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream(line) >> good_ >> other_host_ >> unknown_ca_;
  }
  ~ManifestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool running() const { return good_ != 0; }
  // Serves `body` with `status` for the requests of `name`.
  void serve(const std::string& name, int status, const std::string& body, const std::string& location = "") {
    std::ofstream(dir_.path() / "cases" / (name + ".status")) << status;
    std::ofstream(dir_.path() / "cases" / (name + ".body"), std::ios::binary) << body;
    if (!location.empty()) std::ofstream(dir_.path() / "cases" / (name + ".location")) << location;
  }
  std::string url(const std::string& name, int port = 0) const {
    return "https://localhost:" + std::to_string(port ? port : good_) + "/" + name + "/downloads/messenger/latest.json";
  }
  UpdateSettings settings(const std::string& name, int port = 0) const {
    UpdateSettings s;
    s.endpoint = url(name, port);
    s.public_key = "release key";
    s.ca_file = (dir_.path() / "ca.pem").string();
    return s;
  }
  // The requests seen, one JSON object each.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream log(dir_.path() / "requests.log");
    for (std::string line; std::getline(log, line);) out.push_back(json::parse(line));
    return out;
  }
  int other_host_port() const { return other_host_; }
  int unknown_ca_port() const { return unknown_ca_; }

 private:
  lumerk::testing::TempDir dir_;
  pid_t pid_ = -1;
  int good_ = 0, other_host_ = 0, unknown_ca_ = 0;
};

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback only: no proxy of the environment in between.
    ::setenv("no_proxy", "*", 1);
    server_ = new ManifestServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->running()) LUMERK_MISSING_PREREQUISITE() << "the HTTPS test server (python3, openssl) did not start";
  }

  std::string check(UpdateSettings settings) {
    auto answer = runtime_.block_on(check_update_answer(std::move(settings)));
    return answer ? *answer : "failed: " + answer.error();
  }
  std::string check(const std::string& name, int status, const std::string& body) {
    server_->serve(name, status, body);
    return check(server_->settings(name));
  }

  static ManifestServer* server_;
  lumerk::Runtime runtime_{2, 2};
};

ManifestServer* UpdateCheck::server_ = nullptr;

const std::string kLinux = R"("platforms":{"linux-x86_64":{"url":"https://h/p.tar","signature":"c2ln"}})";
const std::string kWindows = R"("platforms":{"windows-x86_64":{"url":"https://h/p.exe","signature":"c2ln"}})";

TEST_F(UpdateCheck, AnswersOfTheManifestTable) {
  const std::string no_update = R"({"available":false,"currentVersion":"1.0.9","ok":true})";
  const std::string fetch_failed = "failed: Update check failed: Could not fetch a valid release JSON from the remote";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"no-content", 204, R"({"version":"9.0.0"})", no_update},
      {"not-found", 404, R"({"version":"9.0.0",)" + kLinux + "}", fetch_failed},
      {"server-error", 500, "", fetch_failed},
      {"equal", 200, R"({"version":"1.0.9",)" + kLinux + "}", no_update},
      {"older", 200, R"({"version":"1.0.8","notes":"n",)" + kLinux + "}", no_update},
      {"pre-release", 200, R"({"version":"1.0.9-rc.1",)" + kLinux + "}", no_update},
      {"build", 200, R"({"version":"1.0.9+b",)" + kLinux + "}",
       R"({"available":true,"currentVersion":"1.0.9","date":null,"notes":null,"ok":true,"version":"1.0.9+b"})"},
      {"leading-v", 200,
       R"({"version":"vv1.1.0","notes":"Fixes.","pub_date":"2026-03-01T18:05:00.250+02:00",)" + kLinux + "}",
       R"({"available":true,"currentVersion":"1.0.9","date":"2026-03-01 18:05:00.25 +02:00:00","notes":"Fixes.",)"
       R"("ok":true,"version":"1.1.0"})"},
      {"top-level", 200, R"({"name":"1.1.0","url":"https://h/p","signature":"c2ln","unknown":{"a":[1]}})",
       R"({"available":true,"currentVersion":"1.0.9","date":null,"notes":null,"ok":true,"version":"1.1.0"})"},
      {"windows-only-older", 200, R"({"version":"1.0.0",)" + kWindows + "}",
       "failed: Update check failed: None of the fallback platforms `[\"linux-x86_64\"]` were found in the "
       "response `platforms` object"},
      {"platforms-over-url", 200, R"({"version":"1.0.0","url":"https://h/q","signature":"s",)" + kWindows + "}",
       "failed: Update check failed: None of the fallback platforms `[\"linux-x86_64\"]` were found in the "
       "response `platforms` object"},
      {"no-url", 200, R"({"version":"1.1.0"})",
       "failed: Update check failed: the `url` field was not set on the updater response"},
      {"no-signature", 200, R"({"version":"1.1.0","url":"https://h/p"})",
       "failed: Update check failed: the `signature` field was not set on the updater response"},
      {"name-and-version", 200, R"({"name":"1.1.0","version":"1.1.0",)" + kLinux + "}",
       "failed: Update check failed: repeated key \"version\" at 16"},
      {"bad-date", 200, R"({"version":"1.1.0","pub_date":"2026-02-30T00:00:00Z",)" + kLinux + "}",
       "failed: Update check failed: invalid value for `pub_date`: the day is out of range for the month at 30"},
      {"repeated", 200, R"({"version":"1.1.0",)" + kLinux + "," + kLinux + "}",
       "failed: Update check failed: repeated key \"platforms\" at 93"},
      {"not-json", 200, "<html>", "failed: Update check failed: error decoding response body -> expected a value at 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.name, c.status, c.body), c.expected) << c.name;

  // One GET of the endpoint as configured, with the update component's headers.
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front()["path"], "/no-content/downloads/messenger/latest.json");
  for (const auto& r : requests) {
    EXPECT_EQ(r["accept"], "application/json");
    EXPECT_EQ(r["user_agent"], "tarnwick-updater/1.0.9");
  }
}

// The program's version as the user and its peers see it: the diagnostics
// object, the update check's answer and request, and both presence records
// this device publishes (from the state the program's set-up opens) all
// carry the one build setting, kVersion.
TEST_F(UpdateCheck, OneVersionInDiagnosticsTheCheckAndPresenceRecords) {
  const std::string version(app_config::kVersion);

  const json diagnostics = json::parse(diagnostics_text(messenger::NetworkMetrics{}, "{}"));
  EXPECT_EQ(diagnostics["appVersion"], version);

  server_->serve("one-version", 200, R"({"version":"0.0.1",)" + kLinux + "}");
  const std::string answer = check(server_->settings("one-version"));
  ASSERT_TRUE(json::accept(answer)) << answer;
  EXPECT_EQ(json::parse(answer)["currentVersion"], version);
  auto requests = server_->requests();
  auto asked = std::find_if(requests.begin(), requests.end(),
                            [](const json& r) { return r["path"].get<std::string>().rfind("/one-version/", 0) == 0; });
  ASSERT_NE(asked, requests.end());
  EXPECT_EQ((*asked)["user_agent"], "tarnwick-updater/" + version);

  messenger::SecureContext context;
  context.user_id = 7;
  context.username = "Ver";
  context.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  messenger::crypto::Key secret{};
  secret.fill(0x22);
  context.identity_keypair =
      messenger::IdentityKeyPair{messenger::crypto::SecretKey(secret), messenger::crypto::x25519_public_key(secret)};
  // The state as the program's set-up hands it over.
  lumerk::testing::TempDir dir;
  auto state = open_program_state((dir.path() / "secure-history.sqlite3").string());
  ASSERT_TRUE(state) << state.error();
  const messenger::RendezvousClock clock{1773039900, 1773039900};
  auto live = messenger::own_rendezvous_record(**state, context, "Desk", "", std::vector<uint8_t>{1},
                                               messenger::StoredPresence{"online", ""}, std::nullopt, clock);
  auto offline = messenger::own_offline_rendezvous_record(**state, context, "Desk", "", clock);
  ASSERT_TRUE(live && offline);
  for (const auto* record : {&*live, &*offline}) {
    const json published = json::parse(messenger::serialize_rendezvous_record(*record).value());
    EXPECT_EQ(published["appVersion"], version) << published["status"];
  }
}

TEST_F(UpdateCheck, SetUpFailuresSendNothing) {
  auto settings = server_->settings("blank-key");
  settings.public_key = " \n\t\n ";
  EXPECT_EQ(check(settings), "failed: This build was not release-signed for in-app updates.");
  auto plain = server_->settings("plain");
  plain.endpoint.replace(0, 5, "http");
  EXPECT_EQ(check(plain),
            "failed: Could not configure update endpoint: The configured updater endpoint must use a secure "
            "protocol like `https`.");
  for (const auto& r : server_->requests()) {
    EXPECT_NE(r["path"].get<std::string>().rfind("/blank-key/", 0), 0u);
    EXPECT_NE(r["path"].get<std::string>().rfind("/plain/", 0), 0u);
  }
  // The command of the table runs over the build settings, which hold no key.
  auto call = std::make_shared<CommandCall>();
  call->command = "desktop_check_update";
  auto answer = runtime_.block_on(find_command("desktop_check_update")->task_body(call));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "This build was not release-signed for in-app updates.");
}

TEST_F(UpdateCheck, CertificatesAreCheckedAndRedirectsBounded) {
  server_->serve("tls", 200, R"({"version":"1.0.9",)" + kLinux + "}");
  const std::string other = check(server_->settings("tls", server_->other_host_port()));
  EXPECT_TRUE(other.starts_with("failed: Update check failed: the request to https://localhost:")) << other;
  EXPECT_NE(other.find("-> SSL peer certificate or SSH remote key was not OK -> "), std::string::npos) << other;
  EXPECT_NE(other.find("no alternative certificate subject name matches target host name 'localhost'"),
            std::string::npos)
      << other;
  const std::string unknown = check(server_->settings("tls", server_->unknown_ca_port()));
  EXPECT_NE(unknown.find("-> SSL peer certificate or SSH remote key was not OK -> "), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("unable to get local issuer certificate"), std::string::npos) << unknown;
  // Without the test's authority the system's roots do not know the server.
  auto system_roots = server_->settings("tls");
  system_roots.ca_file.clear();
  EXPECT_NE(check(system_roots).find("SSL peer certificate or SSH remote key was not OK"), std::string::npos);

  // Five redirects are followed, a sixth is not; none to plain http.
  for (int i = 1; i <= 6; ++i)
    server_->serve("hop" + std::to_string(i), 302, "", server_->url("hop" + std::to_string(i - 1)));
  server_->serve("hop0", 200, R"({"version":"1.0.9",)" + kLinux + "}");
  EXPECT_EQ(check(server_->settings("hop5")), R"({"available":false,"currentVersion":"1.0.9","ok":true})");
  const std::string too_many = check(server_->settings("hop6"));
  EXPECT_NE(too_many.find("Number of redirects hit maximum amount"), std::string::npos) << too_many;
  server_->serve("to-http", 302, "", "http://localhost:" + std::to_string(80) + "/x");
  const std::string to_http = check(server_->settings("to-http"));
  EXPECT_TRUE(to_http.starts_with("failed: Update check failed: the request to ")) << to_http;
  EXPECT_NE(to_http.find("Unsupported protocol"), std::string::npos) << to_http;
}

TEST_F(UpdateCheck, StalledServerAndEndlessBodyFailInBoundedTime) {
  auto stall = server_->settings("stall");
  stall.request_timeout = std::chrono::seconds(2);
  auto started = std::chrono::steady_clock::now();
  const std::string stalled = check(stall);
  EXPECT_TRUE(stalled.starts_with("failed: Update check failed: the request to ")) << stalled;
  EXPECT_NE(stalled.find("-> Timeout was reached -> Operation timed out after "), std::string::npos) << stalled;

  auto stream = server_->settings("stream");
  stream.max_body_bytes = 1 << 20;
  EXPECT_EQ(check(stream), "failed: Update check failed: the request to " + stream.endpoint +
                               " failed -> the response body is larger than 1 MiB");
  // A body within the limit that says it is longer fails before any of it is read.
  server_->serve("long", 200, std::string(4096, ' ') + R"({"version":"1.0.9",)" + kLinux + "}");
  auto long_body = server_->settings("long");
  long_body.max_body_bytes = 4096;
  EXPECT_EQ(check(long_body), "failed: Update check failed: the request to " + long_body.endpoint +
                                  " failed -> the response body is larger than 4 KiB");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
  // The program's own limits.
  UpdateSettings defaults;
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(defaults.request_timeout, std::chrono::minutes(10));
  EXPECT_EQ(defaults.max_body_bytes, 256u << 20);
  // The limit as the refusal names it.
  for (const auto& [bytes, text] : {std::pair<uint64_t, const char*>{defaults.max_body_bytes, "256 MiB"},
                                    {1536, "1536 bytes"},
                                    {3 << 10, "3 KiB"},
                                    {1000, "1000 bytes"}})
    EXPECT_EQ(size_limit_text(bytes), text) << bytes;
}

// ---- signatures, packages and the install ----------------------------------

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string base64(std::string_view text) {
  return messenger::encode_base64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string unbase64(std::string_view text) {
  auto bytes = messenger::decode_base64(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A minisign key pair made by the minisign program, and its signatures.
class Signer {
 public:
  Signer() {
    const std::string command = "minisign -G -W -p '" + (dir_.path() / "key.pub").string() + "' -s '" +
                                (dir_.path() / "key.sec").string() + "' >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // The setting's text: the Base64 of the public-key file.
  std::string key() const { return base64(read_file(dir_.path() / "key.pub")); }
  // The Base64 of the signature file of `bytes`.
  std::string sign(std::string_view bytes, bool legacy = false) const {
    write_file(dir_.path() / "package", bytes);
    const std::string command = std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" +
                                (dir_.path() / "key.sec").string() + "' -m '" + (dir_.path() / "package").string() +
                                "' -t 'release 2.0.0' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    return base64(read_file(dir_.path() / "package.minisig"));
  }

 private:
  lumerk::testing::TempDir dir_;
  bool ok_ = false;
};

// A signature file's four lines, changed by `change`, as Base64 again.
std::string altered(const std::string& signature, const std::function<void(std::vector<std::string>&)>& change) {
  std::vector<std::string> lines;
  std::istringstream in(unbase64(signature));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  change(lines);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return base64(text);
}

std::string tag_changed(const std::string& signature, char tag) {
  return altered(signature, [tag](std::vector<std::string>& lines) {
    std::string bytes = unbase64(lines.at(1));
    bytes.at(1) = tag;
    lines[1] = base64(bytes);
  });
}

// A ZIP archive of the entries, in their order (stored, not compressed).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  lumerk::testing::TempDir dir;
  const std::string path = (dir.path() / "package.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return "";
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0)
      zip_source_free(source);
    else
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) return "";
  return read_file(path);
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kElfProgram = std::string("\x7f"
                                            "ELF",
                                            4) +
                                std::string(300, 'x');

TEST(UpdateSignatures, VerificationTable) {
  Signer signer, other;
  if (!signer.ok() || !other.ok()) LUMERK_MISSING_PREREQUISITE() << "minisign is not installed";
  const std::string package = "the package bytes";
  const std::string prehashed = signer.sign(package);
  const std::string legacy = signer.sign(package, true);
  ASSERT_FALSE(prehashed.empty());
  ASSERT_EQ(unbase64(unbase64(prehashed).substr(unbase64(prehashed).find('\n') + 1, 100)).substr(0, 2), "ED");
  ASSERT_EQ(unbase64(unbase64(legacy).substr(unbase64(legacy).find('\n') + 1, 100)).substr(0, 2), "Ed");
  const std::string non_text = base64("\xff\xfe not text");
  struct Case {
    std::string what, package, signature, key, expected;
  };
  const Case cases[] = {
      {"prehashed", package, prehashed, signer.key(), ""},
      {"legacy", package, legacy, signer.key(), ""},
      {"white space around the key", package, prehashed, " \n" + signer.key() + "\n", ""},
      {"another key", package, prehashed, other.key(),
       "The signature was created with a different key than the one provided"},
      {"a changed byte", package + "!", prehashed, signer.key(), "The signature verification failed"},
      {"a changed byte, legacy", "The package bytes", legacy, signer.key(), "The signature verification failed"},
      {"a changed trusted comment", package,
       altered(prehashed, [](std::vector<std::string>& lines) { lines.at(2) += " changed"; }), signer.key(),
       "The signature verification failed"},
      {"an unknown tag", package, tag_changed(prehashed, 'X'), signer.key(),
       "This signature algorithm is not supported by this implementation"},
      {"bad Base64 signature", package, "not*bas6", signer.key(), "invalid Base64 text: invalid symbol at 3"},
      {"bad Base64 key", package, prehashed, "c2ln=x", "invalid Base64 text: invalid length at 6"},
      {"non-text signature", package, non_text, signer.key(),
       "The update signature must be the Base64 text of the release's signature file, not: " + non_text},
      {"non-text key", package, prehashed, non_text,
       "The update signature must be the Base64 text of the release's signature file, not: " + non_text},
      {"not minisign", package, base64("hello\n"), signer.key(), "Invalid encoding in minisign data"},
      {"three lines", package, altered(prehashed, [](std::vector<std::string>& lines) { lines.pop_back(); }),
       signer.key(), "Invalid encoding in minisign data"},
      {"no trusted comment prefix", package,
       altered(prehashed, [](std::vector<std::string>& lines) { lines.at(2) = "comment: x"; }), signer.key(),
       "Invalid encoding in minisign data"},
      {"short signature line", package,
       altered(prehashed, [](std::vector<std::string>& lines) { lines.at(1) = base64("ED12345678"); }), signer.key(),
       "Invalid encoding in minisign data"},
      {"key of the wrong kind", package, prehashed,
       base64("untrusted comment: x\n" + base64(std::string(42, 'E')) + "\n"),
       "This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : cases) {
    const std::span bytes(reinterpret_cast<const uint8_t*>(c.package.data()), c.package.size());
    std::string_view key = c.key;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    auto verified = verify_minisign(bytes, c.signature, key);
    EXPECT_EQ(verified ? std::string() : error_chain_text(verified.error()), c.expected) << c.what;
  }
}

TEST(UpdatePackages, ClassificationTable) {
  const std::string mz = "MZ" + std::string(100, 'w');
  const std::string msi = std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(100, 'm');
  const std::string deep = make_zip({{"README.txt", "read me"},
                                     {"setup.exe", mz},
                                     {"a/b/c/", ""},
                                     {"a/b/c/tarnwick-messenger", kElfProgram},
                                     {"second", kElfProgram + "2"}});
  const std::string not_found = "binary for the current target not found in the archive";
  struct Case {
    std::string what, package, expected;  // expected: the program's bytes, or "failed: " and the text
  };
  const Case cases[] = {
      {"bare ELF", kElfProgram, kElfProgram},
      {"ZIP with the ELF deep inside", deep, kElfProgram},
      {"ZIP of only .exe", make_zip({{"setup.exe", mz}, {"tool.msi", msi}}), "failed: " + not_found},
      {"empty ZIP", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "failed: " + not_found},
      {"bare MZ", mz, "failed: " + not_found},
      {"bare MSI", msi, "failed: " + not_found},
      {"empty", "", "failed: invalid updater binary format"},
      {"shell script", "#!/bin/sh\necho hi\n", "failed: invalid updater binary format"},
      {"short ELF",
       "\x7f"
       "EL",
       "failed: invalid updater binary format"},
      {"PK with a broken archive", std::string("PK\x03\x04", 4) + "broken",
       "failed: the archive could not be read: Not a zip archive"},
  };
  for (const auto& c : cases) {
    auto program =
        select_linux_program(std::span(reinterpret_cast<const uint8_t*>(c.package.data()), c.package.size()), 1 << 20);
    EXPECT_EQ(program ? *program : "failed: " + error_chain_text(program.error()), c.expected) << c.what;
  }
  // An entry past the limit fails before it is read.
  auto big = select_linux_program(std::span(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()), 100);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "the program in the archive is larger than 100 bytes");
}

TEST(UpdateInstallFiles, ReadOnlyFolderLeavesTheOldFile) {
  lumerk::testing::TempDir dir;
  const fs::path folder = dir.path() / "program";
  fs::create_directory(folder);
  write_file(folder / "tarnwick-messenger", "old program");
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root writes anywhere: the attempt runs in a child without its rights.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    auto replaced = replace_program(folder / "tarnwick-messenger", kElfProgram);
    const std::string text = replaced ? "replaced" : error_chain_text(replaced.error());
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(text, "the new program could not be written in " + folder.string() + " -> Permission denied");
  EXPECT_EQ(read_file(folder / "tarnwick-messenger"), "old program");
  EXPECT_EQ(listing(folder), std::vector<std::string>{"tarnwick-messenger"});

  // A writable folder: the new file takes the old one's place, executable.
  ASSERT_TRUE(replace_program(folder / "tarnwick-messenger", kElfProgram));
  EXPECT_EQ(read_file(folder / "tarnwick-messenger"), kElfProgram);
  EXPECT_EQ(listing(folder), std::vector<std::string>{"tarnwick-messenger"});
  EXPECT_EQ(fs::status(folder / "tarnwick-messenger").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

class UpdateInstall : public UpdateCheck {
 protected:
  // Serves a manifest of `version` for the package served as `name`.
  UpdateSettings offer(const std::string& name, const std::string& version, int package_status,
                       const std::string& package, const std::string& signature, const std::string& key) {
    server_->serve(name + "-package", package_status, package);
    const json manifest = {
        {"version", version},
        {"platforms", {{"linux-x86_64", {{"url", server_->url(name + "-package")}, {"signature", signature}}}}}};
    server_->serve(name, 200, manifest.dump());
    auto settings = server_->settings(name);
    settings.public_key = key;
    return settings;
  }
};

TEST_F(UpdateInstall, RefusalsWriteNothing) {
  Signer signer, other;
  if (!signer.ok() || !other.ok()) LUMERK_MISSING_PREREQUISITE() << "minisign is not installed";
  const std::string zip = make_zip({{"tarnwick-messenger", kElfProgram}});
  const std::string script = "#!/bin/sh\n";
  const std::string failed = "Signed update installation failed: ";
  struct Case {
    std::string name, version;
    int status;
    std::string package, signature, key, expected;
  };
  const Case cases[] = {
      {"missing", "2.0.0", 404, zip, signer.sign(zip), signer.key(),
       failed + "`Download request failed with status: 404 Not Found`"},
      {"odd-status", "2.0.0", 599, zip, signer.sign(zip), signer.key(),
       failed + "`Download request failed with status: 599 <unknown status code>`"},
      {"same-version", "1.0.9", 200, zip, signer.sign(zip), signer.key(), "Tarnwick Messenger is already up to date."},
      {"other-key", "2.0.0", 200, zip, other.sign(zip), signer.key(),
       failed + "The signature was created with a different key than the one provided"},
      {"changed", "2.0.0", 200, zip + "x", signer.sign(zip), signer.key(),
       failed + "The signature verification failed"},
      {"tag", "2.0.0", 200, zip, tag_changed(signer.sign(zip), 'X'), signer.key(),
       failed + "This signature algorithm is not supported by this implementation"},
      {"bad-base64", "2.0.0", 200, zip, "%%%", signer.key(), failed + "invalid Base64 text: invalid length at 3"},
      {"script", "2.0.0", 200, script, signer.sign(script), signer.key(), failed + "invalid updater binary format"},
  };
  lumerk::testing::TempDir dir;
  write_file(dir.path() / "tarnwick-messenger", "old program");
  const RunningProgram target{dir.path() / "tarnwick-messenger", {"tarnwick-messenger"}};
  for (const auto& c : cases) {
    auto answer = install_update(offer(c.name, c.version, c.status, c.package, c.signature, c.key), target,
                                 [] { ADD_FAILURE() << "ended after a refusal"; });
    EXPECT_EQ(answer ? *answer : answer.error(), c.expected) << c.name;
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"tarnwick-messenger"}) << c.name;
    EXPECT_EQ(read_file(dir.path() / "tarnwick-messenger"), "old program") << c.name;
  }
  // A package past the body limit is cut off before it is checked.
  const std::string large = make_zip({{"tarnwick-messenger", kElfProgram + std::string(8192, 'y')}});
  auto limited = offer("large", "2.0.0", 200, large, signer.sign(large), signer.key());
  limited.max_body_bytes = 4096;
  auto cut = install_update(limited, target, [] { ADD_FAILURE() << "ended after a refusal"; });
  EXPECT_EQ(cut ? *cut : cut.error(), failed + "the request to " + server_->url("large-package") +
                                          " failed -> the response body is larger than 4 KiB");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"tarnwick-messenger"});

  // The package request asks for bytes.
  bool asked = false;
  for (const auto& request : server_->requests())
    if (request["path"].get<std::string>().starts_with("/other-key-package/")) {
      asked = true;
      EXPECT_EQ(request["accept"], "application/octet-stream");
      EXPECT_EQ(request["user_agent"], "tarnwick-updater/1.0.9");
    }
  EXPECT_TRUE(asked);
}

TEST_F(UpdateInstall, ReplacesTheRunningProgramAndStartsTheNewOne) {
  Signer signer;
  if (!signer.ok()) LUMERK_MISSING_PREREQUISITE() << "minisign is not installed";
  lumerk::testing::TempDir dir;
  const fs::path program = dir.path() / "helper";
  fs::copy_file(UPDATE_INSTALL_HELPER, program);
  const std::string newer = read_file(UPDATE_STARTED_HELPER);
  const std::string zip = make_zip({{"README", "notes"}, {"bin/", ""}, {"../bin/helper", newer}});
  ASSERT_FALSE(zip.empty());
  auto settings = offer("end-to-end", "2.0.0", 200, zip, signer.sign(zip), signer.key());

  const fs::path report = dir.path() / "report.json";
  std::vector<std::string> arguments = {program.string(),    report.string(), settings.endpoint, settings.ca_file,
                                        settings.public_key, "--extra",       "two words"};
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t old = -1;
  ASSERT_EQ(posix_spawn(&old, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (::waitpid(old, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  while (!fs::exists(report) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(report));
  const json seen = json::parse(read_file(report));
  EXPECT_EQ(seen["arguments"], json(arguments));
  EXPECT_EQ(seen["starter"], old);
  EXPECT_EQ(seen["starter_ended"], true);
  EXPECT_EQ(seen["variable_left"], false);
  EXPECT_TRUE(read_file(program) == newer);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"helper", "report.json"}));
}

}  // namespace
}  // namespace tarnwick_app::update
