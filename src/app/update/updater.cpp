#include "src/app/update/updater.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "lumerk_tools/spawn.h"
#include "lumerk_tools/text_checks.h"
#include "src/app/app_config.h"
#include "src/secure_service/formats/text.h"

namespace tarnwick_app::update {
namespace {

using lumerk::err;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Download {
  std::string body;
  uint64_t limit = 0;
  bool over_limit = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const size_t n = size * count;
  if (download->body.size() + n > download->limit) {
    download->over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  download->body.append(data, n);
  return n;
}

bool https_scheme(CURLU* url) {
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string_view text(scheme);
  const bool https = text.size() == 5 && curl_strnequal(scheme, "https", 5);
  curl_free(scheme);
  return https;
}

std::string_view trim_key(std::string_view key) {
  if (lumerk::utf8_check(key)) {
    // Not UTF-8: only ASCII white space can be told apart.
    const auto first = key.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return {};
    return key.substr(first, key.find_last_not_of(" \t\n\v\f\r") - first + 1);
  }
  return messenger::trim_white_space(key);
}

}  // namespace

std::string user_agent() { return fmt::format("tarnwick-updater/{}", app_config::program_version()); }

lumerk::Result<SignedUpdater, std::string> build_signed_updater(const UpdateSettings& settings) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return err(std::string("Invalid update endpoint: out of memory"));
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, settings.endpoint.c_str(), 0); rc != CURLUE_OK)
    return err(fmt::format("Invalid update endpoint: {}", curl_url_strerror(rc)));
  std::string_view key = trim_key(settings.public_key);
  if (key.empty()) return err(std::string("This build was not release-signed for in-app updates."));
  if (!https_scheme(url.get()))
    return err(std::string("Could not configure update endpoint: The configured updater endpoint must use a "
                           "secure protocol like `https`."));
  return SignedUpdater(settings, std::string(key));
}

lumerk::Result<SignedUpdater, std::string> configured_updater() {
  return build_signed_updater(build_update_settings());
}

UpdateResult<HttpResponse> https_get(const UpdateSettings& settings, const std::string& url, std::string_view accept) {
  global_init();
  const auto request_failed = [&](UpdateError cause) {
    return UpdateResult<HttpResponse>(err(UpdateError(fmt::format("the request to {} failed", url), std::move(cause))));
  };
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return request_failed(UpdateError("the HTTP client could not be created"));
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
  if (!headers) return request_failed(UpdateError("the HTTP client could not be created"));

  Download download;
  download.limit = settings.max_body_bytes;
  char detail[CURL_ERROR_SIZE] = {};
  const std::string agent = user_agent();
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);

  const CURLcode code = curl_easy_perform(h);
  if (download.over_limit || code == CURLE_FILESIZE_EXCEEDED)
    return request_failed(UpdateError("the response body is larger than " + size_limit_text(settings.max_body_bytes)));
  if (code != CURLE_OK) return request_failed(UpdateError(curl_easy_strerror(code), UpdateError(detail)));
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(download.body);
  return response;
}

UpdateResult<std::optional<AvailableUpdate>> SignedUpdater::check() const {
  using Outcome = UpdateResult<std::optional<AvailableUpdate>>;
  auto response = https_get(settings_, settings_.endpoint, "application/json");
  if (!response) return err(std::move(response.error()));
  if (response->status == 204) return std::optional<AvailableUpdate>();
  if (response->status < 200 || response->status > 299)
    return Outcome(err(UpdateError("Could not fetch a valid release JSON from the remote")));
  auto manifest = read_release_manifest(response->body);
  if (!manifest) return err(std::move(manifest.error()));
  const auto keys = target_keys();
  auto package = select_package(*manifest, keys);
  if (!package) return err(std::move(package.error()));
  auto own = parse_semantic_version(app_config::program_version());
  if (compare_versions(manifest->version, *own) <= 0) return std::optional<AvailableUpdate>();
  return std::optional<AvailableUpdate>(
      AvailableUpdate{std::move(manifest->version), std::move(manifest->notes), manifest->pub_date, *package});
}

lumerk::Awaitable<lumerk::Result<std::string, std::string>> check_update_answer(UpdateSettings settings) {
  using Answer = lumerk::Result<std::string, std::string>;
  auto answering = lumerk::run_blocking("update check", [settings = std::move(settings)]() -> Answer {
    auto updater = build_signed_updater(settings);
    if (!updater) return err(std::move(updater.error()));
    auto checked = updater->check();
    if (!checked) return err("Update check failed: " + error_chain_text(checked.error()));
    nlohmann::json answer = {{"ok", true}, {"currentVersion", app_config::program_version()}};
    const auto& update = *checked;
    answer["available"] = update.has_value();
    if (update) {
      answer["version"] = update->version.to_string();
      answer["notes"] = update->notes ? nlohmann::json(*update->notes) : nlohmann::json(nullptr);
      answer["date"] = update->date ? nlohmann::json(release_date_text(*update->date)) : nlohmann::json(nullptr);
    }
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  auto answer = co_await std::move(answering);
  co_return answer;
}

}  // namespace tarnwick_app::update
