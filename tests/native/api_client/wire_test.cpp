/*
 * Checks how sign-in requests are written and sign-in replies are read, with plain strings and no
 * network. Reply texts go through read_login_response, which gives a record or throws ApiError;
 * to_json then turns the record into what the page receives. Two tables drive this, one of
 * readable and one of unreadable replies. The nesting check is tested on its own and again through
 * the reader, where it must stop a deep reply before the parser recurses into it.
 */
#include "api_client/wire.h"

#include "api_client/json_nesting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeq::api_client {
namespace {

using nlohmann::json;

TEST(LoginRequestBody, IsCompactWithEmailFirst) {
  EXPECT_EQ(login_request_body("a@b.cn", "pw 1"), R"({"email":"a@b.cn","password":"pw 1"})");
  EXPECT_EQ(login_request_body("", ""), R"({"email":"","password":""})");
  EXPECT_EQ(login_request_body("用户@例子.cn", "\"x\""), R"({"email":"用户@例子.cn","password":"\"x\""})");
}

struct ReadableCase {
  const char* name;
  const char* body;
  json expected;  // the record as handed back to the page
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// case type. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReadableCase& c, std::ostream* out) { *out << c.name; }


class ReadableReply : public ::testing::TestWithParam<ReadableCase> {};

TEST_P(ReadableReply, GivesTheRecordWithAllFourKeys) {
  const auto& c = GetParam();
  // Comparing the JSON form rather than the record also checks that absent fields come out as
  // explicit nulls: {"success":true,"token":"t1"} gives user and error as null.
  EXPECT_EQ(to_json(read_login_response(c.body)), c.expected);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits. The cases show that a missing key and a null read alike, that user may hold
// any JSON, and that unknown keys are dropped.
INSTANTIATE_TEST_SUITE_P(
    LoginResponse, ReadableReply,
    ::testing::Values(
        ReadableCase{"FailureWithErrorOnly", R"({"success":false,"error":"密码错误"})",
                     {{"success", false}, {"token", nullptr}, {"user", nullptr}, {"error", "密码错误"}}},
        ReadableCase{"SuccessWithTokenNoUser", R"({"success":true,"token":"t1"})",
                     {{"success", true}, {"token", "t1"}, {"user", nullptr}, {"error", nullptr}}},
        ReadableCase{"NullsAreNone", R"({"success":true,"token":null,"user":null,"error":null})",
                     {{"success", true}, {"token", nullptr}, {"user", nullptr}, {"error", nullptr}}},
        ReadableCase{"UserPassedThroughUnread", R"({"success":true,"user":[1,{"名":"张三"}],"extra":5})",
                     {{"success", true}, {"token", nullptr}, {"user", json::parse(R"([1,{"名":"张三"}])")},
                      {"error", nullptr}}},
        ReadableCase{"FailureStillCarryingToken", R"({"success":false,"token":"t2","error":"x"})",
                     {{"success", false}, {"token", "t2"}, {"user", nullptr}, {"error", "x"}}}),
    [](const auto& info) { return info.param.name; });

struct UnreadableCase {
  const char* name;
  const char* body;
  // For a field of the wrong type this is the field's name, so the text tells which one was at
  // fault; for text that is not JSON it is "parse".
  const char* description_part;  // something the description must mention
};
void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }


class UnreadableReply : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableReply, IsAParseFailureWithADescription) {
  const auto& c = GetParam();
  try {
    read_login_response(c.body);
    // FAIL() records the failure and returns; by default it does not throw, so the catch below
    // does not mistake it for the expected error.
    FAIL() << "read " << c.body;
  } catch (const ApiError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("解析响应失败: ")) << text;
    // The prefix alone is not enough: some description has to follow it.
    EXPECT_GT(text.size(), std::string("解析响应失败: ").size()) << text;
    EXPECT_NE(text.find(c.description_part), std::string::npos) << text;
  }
}

// NotAnObject is valid JSON and fails on its shape only. TrailingGarbage begins with a complete
// record, so the reader must take in the whole text. The byte 0xff in BrokenUtf8 cannot occur in
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    LoginResponse, UnreadableReply,
    ::testing::Values(UnreadableCase{"MissingSuccess", R"({"token":"t"})", "success"},
                      UnreadableCase{"SuccessAsText", R"({"success":"true"})", "success"},
                      UnreadableCase{"SuccessNull", R"({"success":null})", "success"},
                      UnreadableCase{"NumericToken", R"({"success":true,"token":5})", "token"},
                      UnreadableCase{"ObjectError", R"({"success":false,"error":{}})", "error"},
                      UnreadableCase{"NotAnObject", R"([{"success":true}])", "object"},
                      UnreadableCase{"Empty", "", "parse"},
                      UnreadableCase{"HtmlPage", "<html>502 Bad Gateway</html>", "parse"},
                      UnreadableCase{"TrailingGarbage", R"({"success":true} x)", "parse"},
                      UnreadableCase{"BrokenUtf8", "{\"success\":true,\"error\":\"\xff\"}", "parse"}),
    [](const auto& info) { return info.param.name; });

// Wraps the inner text in arrays, so nested(2) gives [[1]].
std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonNesting, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t levels;
    bool deeper;
  };
  // The limit itself is allowed: {"a":[{"b":[]}]} opens four levels, so it is not deeper than 4
  // but is deeper than 3. Brackets in strings do not count, and an escaped quote does not end the
  // string.
  const std::vector<Case> cases = {
      {"", 0, false},
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {R"(["[[[[", "{{{{\"[[[["])", 1, false},
      {"]]]]]][", 1, false},  // stray closers do not earn credit
      {nested(300), 256, true},
      {nested(256), 256, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nests_deeper_than(c.text, c.levels), c.deeper) << c.text;
}

TEST(ParseReply, DeepNestingIsUnreadableInsteadOfOverflowingTheStack) {
  const std::string deep = R"({"success":true,"user":)" + nested(100'000) + "}";
  try {
    read_login_response(deep);
    FAIL() << "read a reply nested 100000 levels deep";
  } catch (const ApiError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("解析响应失败: ")) << e.what();
  }
  // The surrounding object is a level too, so max_json_nesting - 1 arrays reach the limit exactly
  // and must still be read.
  const std::string deepest_allowed = R"({"success":true,"user":)" + nested(max_json_nesting - 1) + "}";
  EXPECT_EQ(to_json(read_login_response(deepest_allowed))["user"], nlohmann::json::parse(nested(max_json_nesting - 1)));
}

TEST(LoginResponseJson, KeysComeOutInByteOrder) {
  // The reply has user before success and b before a, so the sorted output cannot simply be the
  // order of arrival. The sorting reaches into the user value as well.
  const auto text = to_json(read_login_response(R"({"user":{"b":1,"a":2},"success":true})")).dump();
  EXPECT_EQ(text, R"({"error":null,"success":true,"token":null,"user":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace zeq::api_client
