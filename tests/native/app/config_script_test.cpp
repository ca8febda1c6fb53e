// The init script that tells every page the service address, the sites and
// the client's own version (the updates view compares it with the service's).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "build_config.h"

namespace {

const std::string kPrefix = "window.ZEQ_CONFIG = Object.freeze(";
const std::string kSuffix = ");";

// The object literal of the script, as written.
std::string config_text() {
  const std::string script = zeq::app::config_script();
  EXPECT_EQ(script.rfind(kPrefix, 0), 0u) << script;
  EXPECT_GE(script.size(), kPrefix.size() + kSuffix.size()) << script;
  EXPECT_EQ(script.substr(script.size() - kSuffix.size()), kSuffix) << script;
  return script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size());
}

TEST(ConfigScript, HandsThePageTheBuildTimeAddressesAndVersion) {
  const auto config = nlohmann::json::parse(config_text());
  const nlohmann::json expected = {{"serviceUrl", zeq::build::service_url},
                                   {"siteUrl", zeq::build::site_url},
                                   {"referralSiteUrl", zeq::build::referral_site_url},
                                   {"version", zeq::build::version}};
  EXPECT_EQ(config, expected);

  // Written as every object the host builds: keys in ascending byte order.
  std::vector<std::string> keys;
  const auto written = nlohmann::ordered_json::parse(config_text());
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << config_text();
}

TEST(ConfigScript, VersionIsTheProjectVersionInAFormThePageCompares) {
  const auto config = nlohmann::json::parse(config_text());
  ASSERT_TRUE(config.at("version").is_string());
  const std::string version = config.at("version").get<std::string>();
  EXPECT_EQ(version, ZEQ_PROJECT_VERSION);
  // The updates view accepts dotted numbers only; anything else it reports
  // as an unknown installed version.
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d{1,9}(\.\d{1,9}){0,5})"))) << version;
}

}  // namespace
