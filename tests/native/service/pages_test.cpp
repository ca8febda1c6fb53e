// The sign-up and withdrawal pages served for the network's two sites.
#include "harness.h"

#include <gtest/gtest.h>

namespace zeq::service::testing {
namespace {

using PagesTest = ServiceFixture;

// The form content type, passed to post_raw since the bodies below are already encoded by hand.
const char* kForm = "application/x-www-form-urlencoded";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(PagesTest, PagesAreSelfContainedChineseHtml) {
  for (const char* path : {"/register.html", "/register", "/withdraw.html"}) {
    SCOPED_TRACE(path);
    const Reply page = api_->get(path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(contains(page.text, "<html lang=\"zh-CN\">"));
    EXPECT_TRUE(contains(page.text, "<form method=\"post\""));
    EXPECT_FALSE(contains(page.text, "http://"));
    EXPECT_FALSE(contains(page.text, "https://"));
    // The tag is searched for without its closing bracket, so a script element with attributes is
    // found as well.
    EXPECT_FALSE(contains(page.text, "<script"));
    EXPECT_TRUE(contains(page.header("Content-Security-Policy"), "default-src 'none'"));
  }
}

// A code is put into upper case before it is filled in, so ab12c shows as AB12C. The third query
// decodes to a quote, a bracket and a script element, which would break out of the value attribute
// if echoed; the field must be left empty instead.
TEST_F(PagesTest, ReferralLinkFillsInTheCodeAndDropsAnythingElse) {
  const struct {
    const char* query;
    const char* value;
  } cases[] = {{"?ref=AB12C", "value=\"AB12C\""},
               {"?ref=ab12c", "value=\"AB12C\""},
               {"?ref=%22%3E%3Cscript%3Ealert(1)%3C/script%3E", "value=\"\""},
               {"", "value=\"\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply page = api_->get(std::string("/register") + c.query);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.text, c.value));
    EXPECT_FALSE(contains(page.text, "<script"));
  }
}

TEST_F(PagesTest, SignUpFormCreatesAnAccountThatCanSignIn) {
  // The username is the percent-encoded UTF-8 of 小明, and the empty ref field counts as no code at
  // all.
  const Reply done = api_->post_raw(
      "/register",
      "email=page%40example.com&username=%E5%B0%8F%E6%98%8E&password=page-pass-1"
      "&password2=page-pass-1&ref=",
      kForm);
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(contains(done.text, "注册成功！欢迎 小明"));
  // Signing in through the JSON route shows that the page made an ordinary account.
  const Reply login =
      api_->post("/api/v1/auth/login", {{"email", "page@example.com"}, {"password", "page-pass-1"}});
  EXPECT_EQ(login.body["user"]["username"], "小明");
}

TEST_F(PagesTest, SignUpFormShowsWhyItRefusedWithoutEchoingMarkup) {
  api_->sign_up_and_in("first@example.com", "first");
  // In the last two rows %3Cb%3E decodes to <b>, once as the username and once as the code. Both
  // are refused for the code, so the page that comes back has markup among its inputs.
  const struct {
    const char* body;
    const char* notice;
  } cases[] = {
      {"email=x%40example.com&username=x1&password=aaaaaaaa&password2=bbbbbbbb",
       "两次输入的密码不一致"},
      {"email=first%40example.com&username=x2&password=aaaaaaaa&password2=aaaaaaaa",
       "该邮箱已注册"},
      {"email=y%40example.com&username=%3Cb%3E&password=aaaaaaaa&password2=aaaaaaaa&ref=NOPE1",
       "推荐码无效"},
      {"email=y%40example.com&username=y&password=aaaaaaaa&password2=aaaaaaaa&ref=%3Cb%3E",
       "推荐码无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply page = api_->post_raw("/register", c.body, kForm);
    EXPECT_EQ(page.status, 400);
    EXPECT_TRUE(contains(page.text, c.notice));
    // Holds whether the page leaves the input out or escapes it, since an escaped tag no longer
    // contains the literal <b>.
    EXPECT_FALSE(contains(page.text, "<b>"));
  }
}

TEST_F(PagesTest, WithdrawalFormChecksThePasswordAndTheBalance) {
  api_->sign_up_and_in("wanda@example.com", "wanda");
  // Each row passes the check that stopped the one before: first the password, then the amount,
  // then the balance. The amount of 10 is the smallest allowed withdrawal, so the last row fails
  // because this new account has earned nothing.
  const struct {
    const char* body;
    int status;
    const char* notice;
  } cases[] = {
      {"email=wanda%40example.com&password=wrong-pass&amount=10&address=TAddress00001",
       400, "邮箱或密码错误"},
      {"email=wanda%40example.com&password=secret-pass&amount=abc&address=TAddress00001",
       400, "提现金额无效"},
      {"email=wanda%40example.com&password=secret-pass&amount=10&address=TAddress00001",
       400, "余额不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply page = api_->post_raw("/withdraw", c.body, kForm);
    EXPECT_EQ(page.status, c.status);
    EXPECT_TRUE(contains(page.text, c.notice));
  }
}

}  // namespace
}  // namespace zeq::service::testing
