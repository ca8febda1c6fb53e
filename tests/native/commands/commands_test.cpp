/*
 * Checks the JSON that node registration sends and the JSON that describes the machine. The pure
 * builders are fed fixed figures, so their output can be compared exactly. The commands on top of
 * them run with the real machine's reader, and their answers are compared with a second reading or
 * with the kernel's own count. Registration talks to a loopback service that records each request,
 * which lets the tests see what was sent and also that nothing was.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <regex>
#include <string>

#include "fake_facts.h"
#include "json_order.h"
#include "loopback.h"

namespace zeq::commands {
namespace {

using nlohmann::json;
using namespace zeq::testing;

// An independent source for the expected memory total. The kernel gives totalram in units of
// mem_unit bytes, so the count is widened to 64 bits before the multiplication.
std::uint64_t kernel_total_memory() {
  struct sysinfo kernel {};
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns one. If the call fails, the zeroed struct yields 0.
  EXPECT_EQ(sysinfo(&kernel), 0);
  return static_cast<std::uint64_t>(kernel.totalram) * kernel.mem_unit;
}

TEST(RegistrationBody, CarriesTheMachineInByteOrder) {
  const RegistrationFacts facts{.host = "WORKSTATION7",
                                .unix_seconds = 1717228800,
                                .processors = 8,
                                .memory = {.total_bytes = 17179869184, .available_bytes = 6442450944}};
  // The whole text is compared, so key order and number format count as well as the values. Only
  // the architecture varies by build. The computing power is 100 per processor, here 8 * 100 =
  // 800.
  const std::string expected =
      std::string(R"({"architecture":")") + std::string(desktop::build_architecture) +
      R"(","capabilities":{"cpu":{"avgSpeedGHz":2.5,"cores":8},"memory":{"total":17179869184}},)"
      R"("computePower":800,"cpuCores":8,"gpuCount":0,"id":"dorvan-WORKSTATION7-1717228800",)"
      R"("memoryFree":6442450944,"memoryTotal":17179869184,"node_name":"WORKSTATION7-linux",)"
      R"("platform":"linux","username":"张三"})";
  EXPECT_EQ(registration_body(facts, "张三").dump(), expected);
}

TEST(NodeId, IsPrefixHostAndSeconds) {
  EXPECT_EQ(node_id("WORKSTATION7", 1717228800), "dorvan-WORKSTATION7-1717228800");
  EXPECT_EQ(node_id("h", 0), "dorvan-h-0");
}

TEST(MachineFactsObject, FiguresAddUpAndKeysAreOrdered) {
  // The expected figures follow from these: used memory is 1000 - 250 = 750, which is 75 percent,
  // and the processor average is (10 + 20 + 33.3) / 3 = 21.1 over three cores.
  const MachineFacts facts{.host = "box", .processor_usage = {10.0f, 20.0f, 33.3f},
                           .memory = {.total_bytes = 1000, .available_bytes = 250},
                           .network = {.received_bytes = 5000000000, .sent_bytes = 70000}};
  const json object = machine_facts_object(facts);
  EXPECT_EQ(object["cpu_cores"], 3);
  EXPECT_EQ(object["memory_used"], 750);
  EXPECT_EQ(object["memory_free"], 250);
  EXPECT_EQ(object["memory_total"], 1000);
  EXPECT_DOUBLE_EQ(object["memory_usage"].get<double>(), 75.0);
  EXPECT_EQ(object["hostname"], "box");
  EXPECT_EQ(object["platform"], "linux");
  // Counters beyond 32 bits come out whole.
  EXPECT_EQ(object["network_received_bytes"], 5000000000u);
  EXPECT_EQ(object["network_sent_bytes"], 70000u);
  // The single-precision average is written with its own digits.
  EXPECT_NE(object.dump().find(R"("cpu_usage":21.1)"), std::string::npos) << object.dump();
  EXPECT_TRUE(unordered_objects(object.dump()).empty());
}

// Both percentages are quotients, of the processor count and of the total memory, so empty input
// would divide zero by zero. NaN equals nothing, so these comparisons would catch it.
TEST(MachineFactsObject, NoProcessorsAndNoMemoryGiveZeroNotNaN) {
  const json object = machine_facts_object({.host = "box", .processor_usage = {}, .memory = {0, 0}, .network = {}});
  EXPECT_EQ(object["cpu_usage"], 0.0);
  EXPECT_EQ(object["memory_usage"], 0.0);
  EXPECT_EQ(object["cpu_cores"], 0);
}

class RegisterNodeTest : public ::testing::Test {
 protected:
  LoopbackService service;
  // Must stay below service: members are initialised in declaration order, and the base URL comes
  // from the running service.
  api_client::ApiClient api{service.base_url()};
};

TEST_F(RegisterNodeTest, SendsThisMachinesFigures) {
  // The service echoes the request body, so comparing the reply with the body below shows that
  // register_node hands the service's answer back unchanged.
  service.on("/compute/clients/register", [](const Received& r) { return Answer{200, r.body}; });
  const auto facts = desktop::make_system_facts();

  const json reply = register_node(api, *facts, "张三");

  const auto received = service.received();
  // Fatal on purpose: the lines below index received[0], which must exist.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_FALSE(received[0].authorization.has_value());
  EXPECT_TRUE(unordered_objects(received[0].body).empty()) << received[0].body;
  const json body = json::parse(received[0].body);
  EXPECT_EQ(reply, body);

  const auto processors = facts->processor_count();
  EXPECT_EQ(body["cpuCores"], processors);
  EXPECT_EQ(body["computePower"], processors * 100);
  EXPECT_EQ(body["capabilities"]["cpu"]["cores"], processors);
  EXPECT_EQ(body["capabilities"]["cpu"]["avgSpeedGHz"], 2.5);
  EXPECT_EQ(body["memoryTotal"], kernel_total_memory());
  EXPECT_EQ(body["capabilities"]["memory"]["total"], body["memoryTotal"]);
  // Free memory changes between two readings, so it can only be bounded, not compared with a fresh
  // figure.
  EXPECT_LE(body["memoryFree"].get<std::uint64_t>(), body["memoryTotal"].get<std::uint64_t>());
  EXPECT_EQ(body["gpuCount"], 0);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["architecture"], std::string(desktop::build_architecture));
  EXPECT_EQ(body["username"], "张三");

  const std::string host = facts->host_name();
  EXPECT_EQ(body["node_name"], host + "-linux");
  // The clock is not under the test's control, so the id is matched by shape: prefix, host and a
  // ten-digit count of seconds.
  EXPECT_TRUE(std::regex_match(body["id"].get<std::string>(), std::regex("dorvan-" + host + "-[1-9][0-9]{9}")))
      << body["id"];
}

TEST_F(RegisterNodeTest, UnreadableHostNameRejectsAndSendsNothing) {
  FakeFacts facts;
  // Emptying the optional makes host_name throw, and the message expected below is the command's
  // own prefix followed by that error's text.
  facts.host.reset();
  try {
    register_node(api, facts, "u");
    FAIL() << "registered without a host name";
  } catch (const api_client::ApiError& e) {
    EXPECT_EQ(std::string(e.what()), "节点注册失败: 无法读取主机名: no name for this test");
  }
  EXPECT_TRUE(service.received().empty());
}

TEST(GetSystemInfo, DescribesThisMachine) {
  const auto facts = desktop::make_system_facts();
  const json info = get_system_info(*facts);

  EXPECT_TRUE(unordered_objects(info.dump()).empty()) << info.dump();
  // Holds exactly only if all three figures come from one reading of memory.
  EXPECT_EQ(info["memory_used"].get<std::uint64_t>() + info["memory_free"].get<std::uint64_t>(),
            info["memory_total"].get<std::uint64_t>());
  EXPECT_EQ(info["memory_total"], kernel_total_memory());
  EXPECT_GE(info["memory_usage"].get<double>(), 0.0);
  EXPECT_LE(info["memory_usage"].get<double>(), 100.0);
  EXPECT_GE(info["cpu_usage"].get<double>(), 0.0);
  EXPECT_LE(info["cpu_usage"].get<double>(), 100.0);
  EXPECT_EQ(info["cpu_cores"], facts->processor_count());
  EXPECT_EQ(info["hostname"], facts->host_name());
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_TRUE(info["network_received_bytes"].is_number_unsigned());
  EXPECT_TRUE(info["network_sent_bytes"].is_number_unsigned());
  // Fixes the number of keys, so a field added to or dropped from the object must be matched here.
  EXPECT_EQ(info.size(), 10u);
}

TEST(GetSystemInfo, CarriesTheReadersNetworkCounters) {
  FakeFacts facts;
  const json info = get_system_info(facts);
  EXPECT_EQ(info["network_received_bytes"], facts.network_figures.received_bytes);
  EXPECT_EQ(info["network_sent_bytes"], facts.network_figures.sent_bytes);
}

}  // namespace
}  // namespace zeq::commands
