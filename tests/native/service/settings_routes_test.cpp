// The account actions behind the settings view (password change, the
// account's API key, ending other sessions) and the update check's answer.
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace zeq::service::testing {
namespace {

constexpr const char* kPassword = "/api/v1/users/password";
constexpr const char* kApiKey = "/api/v1/users/api-key";
constexpr const char* kRegenerate = "/api/v1/users/api-key/regenerate";
constexpr const char* kRevokeOthers = "/api/v1/auth/sessions/revoke-others";
// A plain authenticated read, used by the tests as a probe: its status tells whether a token or
// key is still accepted, and its address tells whose account it opened.
constexpr const char* kWallet = "/api/v1/blockchain/wallet/info";
constexpr const char* kTransfer = "/api/v1/blockchain/wallet/transfer";

// The helpers turn a token, a key or a password into a simple answer on whether it still works.
// Most tests take those answers, perform one account action, and take them again for the caller,
// the account's other sessions and an unrelated account.
class SettingsRoutesTest : public ServiceFixture {
 protected:
  // Status of an authenticated read with this token: 200 while its session lives.
  int status_with(const std::string& token) { return api_->get(kWallet, token).status; }

  // Sends the key alone, without a bearer token, so that a live session can't make a dead key look
  // valid.
  int status_with_key(const std::string& key) {
    return api_->get_with(kWallet, {{"X-API-Key", key}}).status;
  }

  // Looks at both the status and the success field, because some routes refuse with status 200 and
  // success false. A successful call opens one more session, so a test that counts ended sessions
  // must not call this before the count.
  bool signs_in(const std::string& email, const std::string& password) {
    Reply reply = api_->post("/api/v1/auth/login", {{"email", email}, {"password", password}});
    return reply.status == 200 && reply.body["success"] == true;
  }

  // The key of an account that has none yet: the ask makes it and shows it.
  std::string key_of(const std::string& token) {
    // This read has a side effect: the first one creates the key, and later ones answer null in
    // its place, for which this returns an empty string. Call it once per key and keep the result.
    Reply reply = api_->get(kApiKey, token);
    // EXPECT and not ASSERT, since an ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(reply.status, 200) << reply.text;
    const json& key = reply.body["data"]["apiKey"];
    return key.is_string() ? key.get<std::string>() : std::string();
  }
};

TEST_F(SettingsRoutesTest, PasswordChangeReplacesThePasswordAndEndsTheOtherSessions) {
  const std::string caller = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string laptop = api_->sign_in("ann@example.com", "secret-pass");
  const std::string bob = api_->sign_up_and_in("bob@example.com", "bob");
  // In use before the change, as a node's token would be.
  ASSERT_EQ(status_with(laptop), 200);

  Reply reply = api_->post(
      kPassword, {{"currentPassword", "secret-pass"}, {"newPassword", "fresh-pass-2"}}, caller);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["success"], true);
  // Counts the laptop session alone: the caller's own session is kept and bob's belongs to another
  // account.
  EXPECT_EQ(reply.body["data"]["ended"], 1);

  EXPECT_FALSE(signs_in("ann@example.com", "secret-pass"));
  EXPECT_TRUE(signs_in("ann@example.com", "fresh-pass-2"));
  // The same token was accepted just before the change, so this would also catch a service that
  // went on trusting an earlier lookup.
  EXPECT_EQ(status_with(laptop), 401);
  // The caller signs out by itself once the change is accepted, so its token still works.
  EXPECT_EQ(status_with(caller), 200);
  EXPECT_EQ(status_with(bob), 200);
  EXPECT_TRUE(signs_in("bob@example.com", "secret-pass"));
}

TEST_F(SettingsRoutesTest, RefusedPasswordChangeLeavesEverythingAsItWas) {
  const std::string caller = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string laptop = api_->sign_in("ann@example.com", "secret-pass");
  // The second row has the right current password but a new one of seven characters, one short of
  // the minimum. The two rows show that neither check alone lets the change through.
  const struct {
    const char* current;
    const char* next;
    const char* error;
  } cases[] = {
      {"wrong-pass", "fresh-pass-2", "当前密码错误"},
      {"secret-pass", "seven77", "密码长度需为8到256个字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.next);
    Reply reply =
        api_->post(kPassword, {{"currentPassword", c.current}, {"newPassword", c.next}}, caller);
    // A well-formed request that is refused answers 200 with success false; the 400 in the next
    // test is kept for bodies that can't be read as a password change.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_FALSE(signs_in("ann@example.com", c.next));
    EXPECT_TRUE(signs_in("ann@example.com", "secret-pass"));
    // Checked in each round, because a refused change must not end the other sessions either.
    EXPECT_EQ(status_with(laptop), 200);
  }
}

TEST_F(SettingsRoutesTest, MalformedPasswordChangeIsA400AndChangesNothing) {
  const std::string caller = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string laptop = api_->sign_in("ann@example.com", "secret-pass");
  // The bodies cover text that is not JSON, JSON that is not an object, a missing field, fields of
  // the wrong type and an empty new password. The number 12345678 has eight digits, so it would
  // pass the length rule if it were quietly turned into text.
  const std::vector<std::string> bodies = {
      "not json",
      R"(["secret-pass", "fresh-pass-2"])",
      R"({"newPassword": "fresh-pass-2"})",
      R"({"currentPassword": "secret-pass"})",
      R"({"currentPassword": "secret-pass", "newPassword": 12345678})",
      R"({"currentPassword": null, "newPassword": "fresh-pass-2"})",
      R"({"currentPassword": ["secret-pass"], "newPassword": "fresh-pass-2"})",
      R"({"currentPassword": "secret-pass", "newPassword": ""})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // Sent raw because a body built from a json value could not be malformed JSON.
    Reply reply = api_->post_raw(kPassword, body, "application/json", caller);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_FALSE(reply.error().empty());
  }
  // Checked once after the loop, so a change made by any of the bodies would show here.
  EXPECT_TRUE(signs_in("ann@example.com", "secret-pass"));
  EXPECT_EQ(status_with(laptop), 200);
}

TEST_F(SettingsRoutesTest, PasswordChangeIsNoFasterWayToGuessThanSigningIn) {
  const std::string caller = api_->sign_up_and_in("ann@example.com", "ann");
  Reply reply;
  // Stops at the first 429. The bound of 30 keeps the test finite if no limit ever answers, and
  // the assertion below then fails.
  for (int attempt = 0; attempt < 30 && reply.status != 429; ++attempt) {
    reply = api_->post(kPassword, {{"currentPassword", "guess-" + std::to_string(attempt)},
                                   {"newPassword", "fresh-pass-2"}},
                       caller);
  }
  ASSERT_EQ(reply.status, 429);
  EXPECT_FALSE(reply.header("Retry-After").empty());
  // The right password is held back too, until the wait is over.
  reply = api_->post(kPassword,
                     {{"currentPassword", "secret-pass"}, {"newPassword", "fresh-pass-2"}}, caller);
  EXPECT_EQ(reply.status, 429);
  // Moves the fake clock one minute, which ends the wait without the test sleeping. Signing in
  // with the old password then shows that the correct attempt made during the wait was not
  // applied.
  clock_.advance_ms(60'000);
  EXPECT_TRUE(signs_in("ann@example.com", "secret-pass"));
}

TEST_F(SettingsRoutesTest, ApiKeyIsShownOnceAndKeepsWorkingAcrossAsksAndRestarts) {
  const std::string ann = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string bob = api_->sign_up_and_in("bob@example.com", "bob");
  // The first ask both makes the key and shows it. The text must be kept here, as no later read
  // returns it.
  Reply first = api_->get(kApiKey, ann);
  ASSERT_EQ(first.status, 200) << first.text;
  const std::string key = first.body["data"]["apiKey"];
  EXPECT_TRUE(std::regex_match(key, std::regex("zq-[a-z0-9]{36}"))) << key;
  EXPECT_EQ(first.body["data"]["prefix"], "zq-");

  // Asked again, the service can say only that there is one.
  const json hidden = {{"apiKey", nullptr}, {"prefix", "zq-"}, {"configured", true}};
  EXPECT_EQ(api_->get(kApiKey, ann).body["data"], hidden);
  EXPECT_NE(key_of(bob), key);

  start();
  EXPECT_EQ(api_->get(kApiKey, ann).body["data"], hidden);
  // After the restart the key still authenticates although the service no longer shows it, so what
  // the store keeps must be enough to recognise it.
  EXPECT_EQ(status_with_key(key), 200);
}

TEST_F(SettingsRoutesTest, TheStoreNeverHoldsAnApiKeyAsItIs) {
  const std::string ann = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string shown = key_of(ann);
  // Regenerating leaves two keys to search for, the current one and the replaced one, so remains
  // of the old key in a file are caught as well.
  const std::string regenerated = api_->post(kRegenerate, json::object(), ann).body["data"]["apiKey"];
  // Confirms that the key is in use, so the search below looks for a value the service really
  // accepted.
  ASSERT_EQ(status_with_key(regenerated), 200);
  service_.reset();  // every write is in the files now
  // Goes through the entries at the top level of the data folder instead of naming the database,
  // so files kept beside it are searched too.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::ifstream file(entry.path(), std::ios::binary);
    // Reads the file as raw bytes; std::string can hold the NUL bytes of a binary file, and find
    // searches past them.
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    for (const std::string& key : {shown, regenerated}) {
      // The random part alone, in case a store wrote it without its prefix.
      EXPECT_EQ(bytes.find(key.substr(3)), std::string::npos) << entry.path() << " holds " << key;
    }
  }
}

TEST_F(SettingsRoutesTest, ApiKeyAuthenticatesAsItsOwnAccountOnly) {
  const std::string ann = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string bob = api_->sign_up_and_in("bob@example.com", "bob");
  // The two addresses are read through the sessions first and then serve as the expected owners of
  // the two keys.
  const std::string ann_address = api_->get(kWallet, ann).body["data"]["address"];
  const std::string bob_address = api_->get(kWallet, bob).body["data"]["address"];
  const std::string ann_key = key_of(ann);
  const std::string bob_key = key_of(bob);

  Reply as_ann = api_->get_with(kWallet, {{"X-API-Key", ann_key}});
  ASSERT_EQ(as_ann.status, 200) << as_ann.text;
  EXPECT_EQ(as_ann.body["data"]["address"], ann_address);
  Reply as_bob = api_->get_with(kWallet, {{"X-API-Key", bob_key}});
  ASSERT_EQ(as_bob.status, 200) << as_bob.text;
  EXPECT_EQ(as_bob.body["data"]["address"], bob_address);

  std::string upper = ann_key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string unknown = ann_key;
  // Changes the last character alone, to b if it was a and to a otherwise, which gives a key of
  // the right form and length that was never issued.
  unknown.back() = unknown.back() == 'a' ? 'b' : 'a';
  // Near misses of a valid key: none at all, the wrong case, one character off, one too long, a
  // changed prefix, the prefix missing, and a bearer token's form in the key header. Each must
  // fail as unauthenticated, so the comparison has to be exact.
  for (const std::string& bad :
       {std::string(), upper, unknown, ann_key + "0", "zx" + ann_key.substr(2), ann_key.substr(3),
        std::string("Bearer ") + ann_key}) {
    SCOPED_TRACE(bad);
    Reply reply = api_->get_with(kWallet, {{"X-API-Key", bad}});
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body["success"], false);
  }
}

// Whoever holds the key may use the account, but may not take it over or lock
// its owner out: credentials and sessions change only from a signed-in session.
TEST_F(SettingsRoutesTest, TheApiKeyCannotChangeCredentialsOrSessions) {
  const std::string ann = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string laptop = api_->sign_in("ann@example.com", "secret-pass");
  const std::string key = key_of(ann);
  // The four actions that would let a key holder replace the credentials or end sessions. The GET
  // row is included because reading the key route can create and show a key; its null body is not
  // used.
  const struct {
    const char* method;
    const char* path;
    json body;
  } cases[] = {
      {"POST", kPassword, {{"currentPassword", "secret-pass"}, {"newPassword", "taken-over-1"}}},
      {"POST", kRegenerate, json::object()},
      {"POST", kRevokeOthers, json::object()},
      {"GET", kApiKey, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const httplib::Headers with_key = {{"X-API-Key", key}};
    Reply reply = std::string(c.method) == "GET" ? api_->get_with(c.path, with_key)
                                                 : api_->post_with(c.path, c.body, with_key);
    // The status is 403 and not 401 because the key itself is valid and just lacks the right to do
    // this.
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_EQ(reply.error(), "API密钥不能修改密码、密钥或会话，请登录后操作");
  }
  // These run after all the attempts and show that none took effect: the key was not replaced,
  // neither session was ended and the password is the old one.
  EXPECT_EQ(status_with_key(key), 200);
  EXPECT_EQ(status_with(ann), 200);
  EXPECT_EQ(status_with(laptop), 200);
  EXPECT_TRUE(signs_in("ann@example.com", "secret-pass"));
  EXPECT_FALSE(signs_in("ann@example.com", "taken-over-1"));
}

// A password change and ending the other sessions are how an account holder
// takes the account back; a key that outlived them would undo both.
TEST_F(SettingsRoutesTest, PasswordChangeAndEndingSessionsRetireTheApiKey) {
  const std::string ann = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string bob = api_->sign_up_and_in("bob@example.com", "bob");
  const std::string bob_key = key_of(bob);
  // Both remedies are called with ann's own session, which each of them keeps, so the one token
  // serves for the whole loop even after the password has changed.
  const struct {
    const char* name;
    const char* path;
    json body;
  } remedies[] = {
      {"password change", kPassword,
       {{"currentPassword", "secret-pass"}, {"newPassword", "fresh-pass-2"}}},
      {"ending other sessions", kRevokeOthers, json::object()},
  };
  for (const auto& remedy : remedies) {
    SCOPED_TRACE(remedy.name);
    // Regenerating returns a key whether or not the account has one, so each round starts from a
    // key the test knows.
    const std::string old_key = api_->post(kRegenerate, json::object(), ann).body["data"]["apiKey"];
    ASSERT_EQ(status_with_key(old_key), 200);
    Reply reply = api_->post(remedy.path, remedy.body, ann);
    ASSERT_EQ(reply.body["success"], true) << reply.text;
    EXPECT_EQ(status_with_key(old_key), 401);
    // Tries a route that would move funds as well as the read above. The 401 shows that the
    // request is turned away for its key, not for its amount or address.
    EXPECT_EQ(api_->post_with(kTransfer, {{"amount", 1}, {"address", "T1"}},
                              {{"X-API-Key", old_key}})
                  .status,
              401);
    // The next ask makes and shows a new one.
    const std::string new_key = key_of(ann);
    EXPECT_NE(new_key, old_key);
    // This is the check that catches a half-retired key: if the account still counted as having
    // one, key_of would return an empty string, which differs from the old key but does not
    // authenticate.
    EXPECT_EQ(status_with_key(new_key), 200);
  }
  // Bob's key was made before the loop and must outlast both remedies, which reach no further than
  // the caller's account.
  EXPECT_EQ(status_with_key(bob_key), 200);
}

TEST_F(SettingsRoutesTest, RegeneratedKeyReplacesTheOldOne) {
  const std::string ann = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string old_key = key_of(ann);

  Reply reply = api_->post(kRegenerate, json::object(), ann);
  ASSERT_EQ(reply.status, 200) << reply.text;
  const std::string new_key = reply.body["data"]["apiKey"];
  EXPECT_TRUE(std::regex_match(new_key, std::regex("zq-[a-z0-9]{36}"))) << new_key;
  EXPECT_NE(new_key, old_key);
  // The answer to regenerating was the one showing of the new key, so a later read hides it just
  // as after a first ask.
  EXPECT_EQ(api_->get(kApiKey, ann).body["data"]["apiKey"], nullptr);

  EXPECT_EQ(status_with_key(old_key), 401);
  EXPECT_EQ(status_with_key(new_key), 200);
  // Replacing the key leaves the signed-in session alone, unlike a password change, which reaches
  // both kinds of access.
  EXPECT_EQ(status_with(ann), 200);
}

// Regenerating does not need an earlier key to replace: it makes the first one, and the read
// afterwards treats that key as already shown.
TEST_F(SettingsRoutesTest, RegeneratingBeforeAnyAskGivesAWorkingKey) {
  const std::string ann = api_->sign_up_and_in("ann@example.com", "ann");
  Reply reply = api_->post(kRegenerate, json::object(), ann);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(status_with_key(reply.body["data"]["apiKey"]), 200);
  EXPECT_EQ(api_->get(kApiKey, ann).body["data"]["apiKey"], nullptr);
}

TEST_F(SettingsRoutesTest, RevokingOtherSessionsKeepsOnlyTheCaller) {
  const std::string caller = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string laptop = api_->sign_in("ann@example.com", "secret-pass");
  const std::string phone = api_->sign_in("ann@example.com", "secret-pass");
  const std::string bob = api_->sign_up_and_in("bob@example.com", "bob");
  // Both sessions are shown to be live first, so the 401 answers below come from the revocation.
  ASSERT_EQ(status_with(laptop), 200);
  ASSERT_EQ(status_with(phone), 200);

  Reply reply = api_->post(kRevokeOthers, json::object(), caller);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["success"], true);
  // Two sessions end, laptop and phone; the caller's is not counted.
  EXPECT_EQ(reply.body["data"]["ended"], 2);
  EXPECT_EQ(status_with(laptop), 401);
  EXPECT_EQ(status_with(phone), 401);
  EXPECT_EQ(status_with(caller), 200);
  EXPECT_EQ(status_with(bob), 200);

  // Asking again with nothing left to end is a success with a count of zero, not an error.
  EXPECT_EQ(api_->post(kRevokeOthers, json::object(), caller).body["data"]["ended"], 0);
  // Without a token there is no caller whose sessions could be kept, so the request is
  // unauthenticated.
  EXPECT_EQ(api_->post(kRevokeOthers, json::object()).status, 401);
}

TEST_F(SettingsRoutesTest, VersionNeedsNoSignInAndPointsAtTheDownloadPage) {
  Reply reply = api_->get("/api/v1/system/version");
  ASSERT_EQ(reply.status, 200) << reply.text;
  const json data = reply.body["data"];
  EXPECT_EQ(data["latestVersion"], ZEQ_PROJECT_VERSION);
  // With no download address configured, the service points at its own page, built from the port
  // it really listens on.
  EXPECT_EQ(data["downloadUrl"], "http://127.0.0.1:" + std::to_string(service_->port()) +
                                     "/download");
  // The field is left out when there are no notes, so a client tests for its presence instead of
  // for an empty text.
  EXPECT_FALSE(data.contains("releaseNotes"));

  Reply page = api_->get("/download");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.text.find(std::string("v") + ZEQ_PROJECT_VERSION), std::string::npos);
  // The install command names the package file with its version, so the version must appear there
  // as well as in the heading text.
  EXPECT_NE(page.text.find(std::string("sudo apt install ./zeq-edge-dorvan_") +
                           ZEQ_PROJECT_VERSION + "_amd64.deb"),
            std::string::npos);
  EXPECT_EQ(page.text.find("<script"), std::string::npos);
}

TEST_F(SettingsRoutesTest, VersionAnswersTheConfiguredRelease) {
  // Restarts the service with all three update settings. The notes hold markup on purpose, for the
  // comparison of the two outputs below.
  start([](ServiceConfig& config) {
    config.latest_client_version = "2.3.4";
    config.client_download_url = "https://edge.example.net/get";
    config.client_release_notes = "修复 <b>若干</b> 问题";
  });
  Reply reply = api_->get("/api/v1/system/version");
  ASSERT_EQ(reply.status, 200) << reply.text;
  // The JSON answer carries the notes unchanged, since escaping belongs to the HTML page alone.
  // The extra parentheses keep the macro from splitting at the commas inside the braces.
  EXPECT_EQ(reply.body["data"], (json{{"latestVersion", "2.3.4"},
                                      {"downloadUrl", "https://edge.example.net/get"},
                                      {"releaseNotes", "修复 <b>若干</b> 问题"}}));

  Reply page = api_->get("/download");
  EXPECT_NE(page.text.find("v2.3.4"), std::string::npos);
  // The same notes appear on the page with their brackets escaped, and the next line checks that
  // no raw copy stands beside them.
  EXPECT_NE(page.text.find("修复 &lt;b&gt;若干&lt;/b&gt; 问题"), std::string::npos);
  EXPECT_EQ(page.text.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace zeq::service::testing
