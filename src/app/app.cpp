/*
 * Puts the program together and hands it to the web host. run() creates the API client and the
 * host, registers the configuration script and the commands, and only then enters host->run(),
 * whose result becomes the exit status. One set of desktop places serves both sides: the commands
 * store the start-minimised choice there, and the window's configuration reads it back at the next
 * start.
 */
#include "app/app.h"

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "assets/asset_table.h"
#include "build_config.h"
#include "desktop/start_options.h"

namespace zeq::app {

// The identifier and product name also go to desktop_places() in run(), so they are more than
// labels.
platform::Identity identity() {
  return {.product_name = "zeq-edge-dorvan",
          .version = build::version,
          .identifier = "com.qx.zeq-edge-dorvan",
          .company = "qx"};
}

platform::WindowRecord main_window() {
  return {.label = "main",
          .title = "zeq-edge-dorvan",
          .start_page = "index.html",
          .width = 800,
          .height = 600};
}

std::string config_script() {
  const nlohmann::json config = {{"serviceUrl", build::service_url},
                                 {"siteUrl", build::site_url},
                                 {"referralSiteUrl", build::referral_site_url},
                                 {"version", build::version}};
  // dump() quotes and escapes the values, so its text can stand as an object literal in the
  // script. Freezing keeps page script from replacing these keys.
  return "window.ZEQ_CONFIG = Object.freeze(" + config.dump() + ");";
}

namespace {

std::vector<platform::AppIcon> app_icons() {
  std::vector<platform::AppIcon> icons;
  for (const auto& entry : assets::generated::icon_entries()) icons.push_back({assets::decompress(entry)});
  return icons;
}

platform::HostConfig build_host_config(const RunOptions& options, const desktop::DesktopPlaces& places) {
  platform::HostConfig config;
  config.identity = identity();
  config.window = main_window();
  // Remembered by set_start_minimized in an earlier run.
  config.window.minimized = desktop::read_start_minimized(places.profile_folder);
  config.files = [](std::string_view path) -> std::optional<platform::ServedFile> {
    auto asset = assets::ui_table().serve(path);
    // An empty result tells the host that the table has nothing under this path.
    if (!asset) return std::nullopt;
    return platform::ServedFile{std::move(asset->body), std::move(asset->content_type)};
  };
  config.icons = app_icons();
  config.automation = options.automation;
  config.console_messages = options.verbose;
  return config;
}

}  // namespace

int run(const RunOptions& options) {
  auto api = std::make_shared<api_client::ApiClient>(build::service_url);
  auto host = platform::create_web_host();
  host->add_init_script(config_script());
  const auto places = desktop::desktop_places(identity().identifier, identity().product_name);
  install_commands(*host, std::move(api), places);
  // install_commands took its own copy of `places`, so the value is still whole here.
  const platform::HostConfig config = build_host_config(options, places);
  return host->run(config);
}

}  // namespace zeq::app
