#include "src/desktop_shell/shell_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lumerk_tools/log.h"
#include "src/desktop_shell/forced_failure.h"

namespace desktop_shell {
namespace {

constexpr std::string_view kAppLog = "desktop_shell::app";

}  // namespace

ShellApp::ShellApp(std::string application_id, WebViewConfig web_config)
    : application_id_(std::move(application_id)),
      web_config_(std::move(web_config)),
      queue_(std::make_shared<MainQueue>()) {
  mark_main_thread();
}

ShellApp::~ShellApp() {
  queue_->close();
  // Windows go before the engine their views come from.
  for (auto* window : windows()) gtk_widget_destroy(GTK_WIDGET(window->native()));
  windows_.clear();
  web_views_.reset();
  if (app_) g_object_unref(app_);
}

int ShellApp::run(int argc, char** argv) {
  require_main_thread("ShellApp::run");
  std::vector<char*> args(argv, argv + argc);
#ifdef LUMERK_SHELL_AUTOMATION
  auto automation = std::remove_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                                   [](char* arg) { return std::string_view(arg) == kAutomationSwitch; });
  automation_ = automation != args.end();
  args.erase(automation, args.end());
#endif
  args.push_back(nullptr);

  app_ = gtk_application_new(application_id_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(&ShellApp::on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(&ShellApp::on_activate), this);
  int status = g_application_run(G_APPLICATION(app_), static_cast<int>(args.size() - 1), args.data());
  queue_->close();
  if (failed_) return 1;
  return status != 0 ? status : exit_code_;
}

void ShellApp::quit(int code) {
  require_main_thread("ShellApp::quit");
  exit_code_ = code;
  if (app_) g_application_quit(G_APPLICATION(app_));
}

void ShellApp::on_startup(GApplication*, gpointer self_data) {
  auto* self = static_cast<ShellApp*>(self_data);
  auto host = WebViewHost::create(self->application_id_, std::move(self->web_config_), self->queue_);
  if (!host) {
    std::fprintf(stderr, "%scould not start the web engine: %s\n", self->setup_failure_prefix_.c_str(),
                 host.error().c_str());
    self->failed_ = true;
    g_application_quit(G_APPLICATION(self->app_));
    return;
  }
  self->web_views_ = std::move(*host);
  if (self->automation_) {
    self->web_views_->enable_automation([self]() -> WebKitWebView* {
      for (const auto& label : self->window_order_) {
        if (auto* window = self->window(label)) return window->view();
      }
      return nullptr;
    });
  }
  // The program lives until it is told to quit, whatever windows it shows.
  g_application_hold(G_APPLICATION(self->app_));
}

void ShellApp::on_activate(GApplication*, gpointer self_data) {
  auto* self = static_cast<ShellApp*>(self_data);
  if (self->failed_) return;
  if (self->activated_) {
    if (self->second_instance_) self->second_instance_(*self);
    return;
  }
  self->activated_ = true;
  if (!self->setup_) return;
  auto done = self->setup_(*self);
  if (!done) {
    std::fprintf(stderr, "%s%s\n", self->setup_failure_prefix_.c_str(), done.error().c_str());
    self->failed_ = true;
    g_application_quit(G_APPLICATION(self->app_));
  }
}

lumerk::Result<ShellWindow*, std::string> ShellApp::open_window(const WindowSpec& spec) {
  require_main_thread("ShellApp::open_window");
  if (!web_views_) return lumerk::err(std::string("the application is not running"));
  if (spec.label.empty()) return lumerk::err(std::string("a window needs a label"));
  if (auto forced = forced_failure("window")) return lumerk::err(std::move(*forced));
  if (windows_.count(spec.label)) return lumerk::err(fmt::format("a window labelled \"{}\" exists", spec.label));
  if (spec.width <= 0 || spec.height <= 0 || spec.min_width < 0 || spec.min_height < 0)
    return lumerk::err(fmt::format("bad size {} x {} for window \"{}\"", spec.width, spec.height, spec.label));
  std::unique_ptr<ShellWindow> window(new ShellWindow(*this, next_window_id_++, spec));
  auto* raw = window.get();
  windows_.emplace(spec.label, std::move(window));
  window_order_.push_back(spec.label);
  if (created_hook_) created_hook_(*raw);
  raw->show();
  return raw;
}

ShellWindow* ShellApp::window(std::string_view label) {
  require_main_thread("ShellApp::window");
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<ShellWindow*> ShellApp::windows() {
  std::vector<ShellWindow*> out;
  for (const auto& label : window_order_) {
    auto it = windows_.find(label);
    if (it != windows_.end()) out.push_back(it->second.get());
  }
  return out;
}

void ShellApp::window_destroyed(ShellWindow& window) {
  std::string label = window.label();
  if (destroyed_hook_) destroyed_hook_(window);
  if (web_views_) web_views_->forget_window(window.id());
  window_order_.erase(std::remove(window_order_.begin(), window_order_.end(), label), window_order_.end());
  lumerk::log::debug(kAppLog, "window destroyed", {{"window", label}});
  windows_.erase(label);  // deletes `window`
}

bool ShellApp::close_requested(ShellWindow& window) { return close_hook_ && close_hook_(window); }

void ShellApp::focus_changed(ShellWindow& window, bool focused) {
  if (focus_hook_) focus_hook_(window, focused);
}

void ShellApp::geometry_changed(ShellWindow& window) {
  if (geometry_hook_) geometry_hook_(window);
}

}  // namespace desktop_shell
