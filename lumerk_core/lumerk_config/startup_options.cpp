#include "lumerk_core/lumerk_config/startup_options.h"

namespace lumerk {

APIResult<LumerkStartupOptions> LumerkStartupOptions::create(LumerkConfig config, UpdateCallback update_callback) {
  // Both arguments are owned here, so a refused configuration releases them
  // on return.
  if (auto valid = config.validate(); !valid) return err(std::move(valid).error());
  return LumerkStartupOptions{std::move(update_callback), std::make_shared<const LumerkConfig>(std::move(config))};
}

std::string LumerkStartupOptions::debug_text() const {
  return "LumerkConfig { config: " + (config ? config->debug_text() : std::string("None")) + " }";
}

}  // namespace lumerk
