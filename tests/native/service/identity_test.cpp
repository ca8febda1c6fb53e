// Sign-up and sign-in as a person reads names: spellings that look the same
// are one account, and names built to look like another's are refused.
#include "harness.h"
#include "identity.h"

#include <gtest/gtest.h>

#include <string>

namespace zeq::service::testing {
namespace {

constexpr const char* kRegister = "/api/v1/auth/register";

// Each test starts with two accounts, demo and jose, and the look-alike rows are built to collide
// with one of them. The jose address holds a composed é while the username is plain ASCII, so
// address and name spellings can be tested apart.
class IdentityTest : public ServiceFixture {
 protected:
  // The base set-up goes first because the sign-ups below already go through api_.
  void SetUp() override {
    ServiceFixture::SetUp();
    api_->sign_up_and_in("demo@zeq.local", "demo");
    api_->sign_up_and_in("jos\u00e9@example.com", "jose");
  }

  // Signs up with a fixed password, so the tests vary just the address, the name and the code. An
  // empty referral code leaves the field out of the body instead of sending an empty string.
  Reply sign_up(const std::string& email, const std::string& username,
                const std::string& referral_code = "") {
    json body = {{"email", email}, {"username", username}, {"password", "secret-pass"}};
    if (!referral_code.empty()) body["referralCode"] = referral_code;
    return api_->post(kRegister, body);
  }
};

// The expected messages also pin which rule answers. A Latin d followed by a Cyrillic е is refused
// for mixing scripts, while the all-Cyrillic name passes that rule and is caught by its likeness
// to jose. The no-break and ideographic spaces fall under the rule on spaces, not the one on
// invisible characters.
TEST_F(IdentityTest, LookAlikeUsernamesAreRefused) {
  const struct {
    const char* username;
    const char* error;
  } cases[] = {
      {"Demo", "该用户名已被使用"},
      {"DEMO", "该用户名已被使用"},
      {"\uff24\uff45\uff4d\uff4f", "该用户名已被使用"},  // full-width
      {"d\u0435mo", "用户名不能混用多种文字（例如拉丁字母与西里尔字母）"},  // Cyrillic е
      {"\u0458\u043e\u0455\u0435", "该用户名与已有用户名过于相似"},  // all Cyrillic, looks like jose
      {"de\u200bmo", "用户名不能包含不可见字符或文字方向控制符"},  // zero-width space
      {"\u202eomed", "用户名不能包含不可见字符或文字方向控制符"},  // right-to-left override
      {"de\u00admo", "用户名不能包含不可见字符或文字方向控制符"},  // soft hyphen
      {"de\u00a0mo", "用户名需为2到48个字符，且不含空格"},        // no-break space
      {"de\u3000mo", "用户名需为2到48个字符，且不含空格"},        // ideographic space
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    // A fresh address for each row leaves the username as the reason for the refusal.
    const Reply reply = sign_up("new" + std::to_string(n++) + "@example.com", c.username);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_EQ(reply.error(), c.error);
  }
  // JSON cannot carry broken UTF-8; the sign-up page's form can.
  const Reply form = api_->post_raw(
      "/register", "email=new%40example.com&username=de%FFmo&password=secret-pass&password2=secret-pass",
      "application/x-www-form-urlencoded");
  // %FF decodes to a byte that never occurs in valid UTF-8.
  EXPECT_EQ(form.status, 400);
  EXPECT_NE(form.text.find("用户名包含无效字符"), std::string::npos);
}

// Han with kana and Han with Latin are accepted mixtures, unlike the Latin with Cyrillic refused
// above. José is also accepted beside the existing jose: the accent makes it a different name.
TEST_F(IdentityTest, NamesInOneScriptOrLatinWithCjkAreWelcome) {
  const struct {
    const char* username;
    const char* stored;
  } cases[] = {
      {"张三丰", "张三丰"},
      {"山田たろう", "山田たろう"},
      {"김철수", "김철수"},
      {"Алексей", "Алексей"},
      {"node_01", "node_01"},
      {"矿工Miner", "矿工Miner"},
      {"Jose\u0301", "Jos\u00e9"},       // decomposed on the way in, stored composed
      {"\uff2b\uff49\uff4d", "Kim"},     // full-width, stored as plain letters
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    const Reply reply = sign_up("ok" + std::to_string(n++) + "@example.com", c.username);
    EXPECT_EQ(reply.body["success"], true) << reply.text;
    // The reply is compared with the stored form, not the sent one: "Jose" plus U+0301 goes in as
    // five code points and comes back as four, ending in U+00E9.
    EXPECT_EQ(reply.body["data"]["username"], c.stored);
  }
}

// Case, width and composition are folded before addresses are compared, so the first five rows hit
// the accounts made in SetUp. Rows with invisible or mixed-script characters are refused for those
// characters instead of being reported as taken.
TEST_F(IdentityTest, AnAddressHasOneAccountHoweverItIsSpelled) {
  const struct {
    const char* email;
    const char* error;
  } cases[] = {
      {"DEMO@ZEQ.LOCAL", "该邮箱已注册"},
      {"\uff44\uff45\uff4d\uff4f@zeq.local", "该邮箱已注册"},  // full-width
      {"demo\uff20zeq.local", "该邮箱已注册"},                    // full-width at sign
      {"jose\u0301@example.com", "该邮箱已注册"},                 // decomposed é
      {"JOS\u00c9@example.com", "该邮箱已注册"},
      {"de\u200bmo@zeq.local", "邮箱不能包含不可见字符，也不能混用多种文字"},
      {"d\u0435mo@zeq.local", "邮箱不能包含不可见字符，也不能混用多种文字"},
      {"demo@zeq.local\u202e", "邮箱不能包含不可见字符，也不能混用多种文字"},
      {"de mo@zeq.local", "邮箱格式不正确"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    // The username differs in each row, so a refusal can't come from a name already in use.
    const Reply reply = sign_up(c.email, "someone" + std::to_string(n++));
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_EQ(reply.error(), c.error);
  }
  // Each spelling signs in to the one account.
  for (const char* email : {"\uff44\uff45\uff4d\uff4f@zeq.local", "Demo@Zeq.Local"}) {
    SCOPED_TRACE(email);
    const Reply login = api_->post("/api/v1/auth/login", {{"email", email}, {"password", "secret-pass"}});
    EXPECT_EQ(login.body["user"]["username"], "demo") << login.text;
  }
  const Reply jose = api_->post("/api/v1/auth/login",
                                {{"email", "jose\u0301@example.com"}, {"password", "secret-pass"}});
  EXPECT_EQ(jose.body["user"]["username"], "jose") << jose.text;
}

TEST_F(IdentityTest, ReferralCodesAreTakenInEitherCase) {
  const std::string code =
      api_->get("/api/v1/referral/info", api_->sign_in("demo@zeq.local", "secret-pass"))
          .body["data"]["code"];
  std::string lower = code;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A code without letters would equal its lower-case form, and the sign-up below would then prove
  // nothing about case.
  ASSERT_NE(lower, code);
  const Reply reply = sign_up("friend@example.com", "friend", lower);
  ASSERT_EQ(reply.body["success"], true) << reply.text;
  const std::string demo = api_->sign_in("demo@zeq.local", "secret-pass");
  EXPECT_EQ(api_->get("/api/v1/referral/info", demo).body["data"]["totalReferrals"], 1);
  // An unknown code refuses the sign-up as a whole; the account is not made without a referrer.
  EXPECT_EQ(sign_up("stranger@example.com", "stranger", "no-such!").error(), "推荐码无效");
}

// Names made before look-alikes were compared still sign in, and keep their
// look-alikes from being taken after the upgrade.
TEST_F(IdentityTest, AccountsFromBeforeTheUpgradeKeepTheirNames) {
  // The service is stopped before the test opens its database, and the inner scope closes that
  // handle again before start() runs on the same folder.
  service_.reset();
  {
    Database db(dir_.path() / "service.db");
    // Clears the comparison key and stores the address in upper case with a decomposed É. After
    // the start, signing in with the composed lower-case spelling and refusing JOSE both depend on
    // the service bringing this row up to date.
    db.exec("UPDATE users SET username_key = NULL, email = 'JOSE\u0301@EXAMPLE.COM' "
            "WHERE username = 'jose'");
  }
  start();
  const Reply login = api_->post("/api/v1/auth/login",
                                 {{"email", "jos\u00e9@example.com"}, {"password", "secret-pass"}});
  EXPECT_EQ(login.body["user"]["username"], "jose") << login.text;
  EXPECT_EQ(sign_up("jose2@example.com", "JOSE").error(), "该用户名已被使用");
}

}  // namespace
}  // namespace zeq::service::testing
