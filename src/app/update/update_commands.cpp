#include "src/app/update/update_commands.h"

#include <cstdlib>

#include "src/app/update/install.h"
#include "src/app/update/updater.h"

namespace tarnwick_app {
namespace {

#ifdef LUMERK_SHELL_AUTOMATION
// Test builds: TARNWICK_TEST_UPDATE_ENDPOINT, TARNWICK_TEST_UPDATE_PUBKEY and
// TARNWICK_TEST_UPDATE_CA_FILE, when set, replace the release manifest's URL,
// the release key and the system's certificate authorities, so that a test
// can serve its own signed release over HTTPS with a CA it made. Release
// builds read none of them.
void apply_test_settings(update::UpdateSettings& settings) {
  if (const char* endpoint = std::getenv("TARNWICK_TEST_UPDATE_ENDPOINT")) settings.endpoint = endpoint;
  if (const char* key = std::getenv("TARNWICK_TEST_UPDATE_PUBKEY")) settings.public_key = key;
  if (const char* ca = std::getenv("TARNWICK_TEST_UPDATE_CA_FILE")) settings.ca_file = ca;
}
#endif

update::UpdateSettings update_settings() {
  update::UpdateSettings settings = update::build_update_settings();
#ifdef LUMERK_SHELL_AUTOMATION
  apply_test_settings(settings);
#endif
  return settings;
}

}  // namespace

lumerk::Awaitable<CommandAnswer> desktop_check_update(std::shared_ptr<CommandCall> call) {
  (void)call;
  auto answering = update::check_update_answer(update_settings());
  auto answer = co_await std::move(answering);
  co_return answer;
}

lumerk::Awaitable<CommandAnswer> desktop_install_update(std::shared_ptr<CommandCall> call) {
  (void)call;
  auto answering = update::install_update_answer(update_settings());
  auto answer = co_await std::move(answering);
  co_return answer;
}

}  // namespace tarnwick_app
