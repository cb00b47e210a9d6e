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

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/lib/commands/commands.h"
#include "src/lib/update/manifest.h"
#include "src/lib/update/updater.h"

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
  const char* ascending[] = {"1.0.8",          "1.0.9-alpha",    "1.0.9-alpha.1",  "1.0.9-alpha.beta",
                             "1.0.9-beta.2",   "1.0.9-beta.11",  "1.0.9-rc.1",     "1.0.9",
                             "1.0.9+b",        "1.0.9+b.1",      "1.0.10",         "1.1.0",
                             "2.0.0",          "18446744073709551615.0.0"};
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
       {"", "2026-03-01", "2026-03-01T08:05:00", "2026-13-01T08:05:00Z", "2026-02-29T08:05:00Z",
        "2026-04-31T08:05:00Z", "2026-03-01T24:00:00Z", "2026-03-01T08:60:00Z", "2026-03-01T08:05:60Z",
        "2026-03-01 08:05:00Z", "2026-03-01T08:05:00.Z", "2026-03-01T08:05:00+2:00", "2026-03-01T08:05:00+24:00",
        "2026-03-01T08:05:00Z ", "10000-01-01T00:00:00Z", "2026-3-01T08:05:00Z", "2026-03-01T08:05:00+02"})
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
  auto m = read_release_manifest(R"({"extra":)" + deep + R"(,"name":"vvv2.0.0-rc.1+7","notes":null,"pub_date":null,)"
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
    const std::string script = (lumerk::testing::source_dir() / "src/lib/update/tests/manifest_server.py").string();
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
    return "https://localhost:" + std::to_string(port ? port : good_) + "/" + name +
           "/downloads/messenger/latest.json";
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
      {"leading-v", 200, R"({"version":"vv1.1.0","notes":"Fixes.","pub_date":"2026-03-01T18:05:00.250+02:00",)" +
                             kLinux + "}",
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
      {"not-json", 200, "<html>",
       "failed: Update check failed: error decoding response body -> expected a value at 0"},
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
  EXPECT_NE(other.find("no alternative certificate subject name matches target host name 'localhost'"), std::string::npos) << other;
  const std::string unknown = check(server_->settings("tls", server_->unknown_ca_port()));
  EXPECT_NE(unknown.find("-> SSL peer certificate or SSH remote key was not OK -> "), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("unable to get local issuer certificate"), std::string::npos) << unknown;
  // Without the test's authority the system's roots do not know the server.
  auto system_roots = server_->settings("tls");
  system_roots.ca_file.clear();
  EXPECT_NE(check(system_roots).find("SSL peer certificate or SSH remote key was not OK"), std::string::npos);

  // Five redirects are followed, a sixth is not; none to plain http.
  for (int i = 1; i <= 6; ++i) server_->serve("hop" + std::to_string(i), 302, "", server_->url("hop" + std::to_string(i - 1)));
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
                               " failed -> the response body is larger than 1048576 bytes");
  // A body within the limit that says it is longer fails before any of it is read.
  server_->serve("long", 200, std::string(4096, ' ') + R"({"version":"1.0.9",)" + kLinux + "}");
  auto long_body = server_->settings("long");
  long_body.max_body_bytes = 4096;
  EXPECT_EQ(check(long_body), "failed: Update check failed: the request to " + long_body.endpoint +
                                  " failed -> the response body is larger than 4096 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
  // The program's own limits.
  UpdateSettings defaults;
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(defaults.request_timeout, std::chrono::minutes(10));
  EXPECT_EQ(defaults.max_body_bytes, 256u << 20);
}

}  // namespace
}  // namespace tarnwick_app::update
