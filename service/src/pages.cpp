/*
 * Builds complete HTML pages as strings for sign-up, withdrawal and the client download. Each
 * public page function assembles its own body and passes it to page(), which adds the head, the
 * inline style, the heading and an optional notice. Escaping is split between them: page() escapes
 * the notice, while the title and body go in as markup, so a page function must run html_escape on
 * outside text before it joins the body. Nothing is shared between calls except the constant style
 * text.
 */
#include "pages.h"

namespace zeq::service {

namespace {

// The style travels inside the page because kPagePolicy lets no outside resource load and permits
// only inline styles; a linked stylesheet or a web font would be blocked.
constexpr const char* kStyle =
    "body{margin:0;font-family:'Noto Sans CJK SC','Microsoft YaHei',sans-serif;"
    "background:linear-gradient(135deg,#667eea,#764ba2);min-height:100vh;display:flex;"
    "align-items:center;justify-content:center}"
    "main{background:#fff;border-radius:12px;padding:32px;width:min(360px,90vw);"
    "box-shadow:0 10px 30px rgba(0,0,0,.2)}"
    "h1{font-size:22px;margin:0 0 20px;color:#1f2937}"
    "label{display:block;margin:12px 0 4px;color:#4b5563;font-size:14px}"
    "input{width:100%;box-sizing:border-box;padding:10px;border:1px solid #d1d5db;"
    "border-radius:6px;font-size:15px}"
    "button{margin-top:20px;width:100%;padding:12px;border:0;border-radius:6px;color:#fff;"
    "background:#667eea;font-size:16px;cursor:pointer}"
    ".notice{padding:10px;border-radius:6px;margin-bottom:12px;font-size:14px}"
    ".ok{background:#d1fae5;color:#065f46}.err{background:#fee2e2;color:#991b1b}"
    "p.hint{color:#6b7280;font-size:13px}"
    "h2{font-size:16px;margin:20px 0 8px;color:#1f2937}"
    "p,li{color:#374151;font-size:14px;line-height:1.6}"
    "code,pre{background:#f3f4f6;border-radius:6px;font-size:13px}"
    "pre{padding:10px;white-space:pre-wrap;word-break:break-all}"
    ".notes{white-space:pre-line}";

// Title and body are inserted unescaped, so they must already be valid markup; the title lands in
// both the head and the h1. A Notice with empty text produces no box at all, whatever its success
// flag says.
std::string page(std::string_view title, const Notice& notice, std::string_view body) {
  std::string html;
  html += "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  html += title;
  html += "</title><style>";
  html += kStyle;
  html += "</style></head><body><main><h1>";
  html += title;
  html += "</h1>";
  if (!notice.text.empty()) {
    html += notice.success ? "<div class=\"notice ok\">" : "<div class=\"notice err\">";
    html += html_escape(notice.text);
    html += "</div>";
  }
  html += body;
  html += "</main></body></html>";
  return html;
}

}  // namespace

// Both kinds of quote are replaced as well as the angle brackets and the ampersand, so the result
// fits inside a quoted attribute as well as between tags. Text must pass through once only: a
// second pass would escape the ampersands of the first and show the entities to the reader. Bytes
// of multi-byte UTF-8 characters never equal these ASCII characters and are copied unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The length limits and required marks act in the browser only; a POST sent without this form
// skips them, so they cannot replace checks on the receiving side.
std::string register_page(std::string_view referral_code, const Notice& notice) {
  std::string form =
      "<form method=\"post\" action=\"/register\">"
      "<label for=\"email\">邮箱</label>"
      "<input id=\"email\" name=\"email\" type=\"email\" required maxlength=\"254\">"
      "<label for=\"username\">用户名</label>"
      "<input id=\"username\" name=\"username\" required minlength=\"2\" maxlength=\"48\">"
      "<label for=\"password\">密码（至少8位）</label>"
      "<input id=\"password\" name=\"password\" type=\"password\" required minlength=\"8\">"
      "<label for=\"password2\">确认密码</label>"
      "<input id=\"password2\" name=\"password2\" type=\"password\" required minlength=\"8\">"
      "<label for=\"ref\">推荐码（选填）</label>"
      "<input id=\"ref\" name=\"ref\" maxlength=\"16\" value=\"";
  // The literal above stops inside the open value attribute and the next one closes it, so an
  // unescaped quote in the code would end the attribute early.
  form += html_escape(referral_code);
  form += "\"><button type=\"submit\">注 册</button></form>"
          "<p class=\"hint\">注册成功后，请在 ZEQ边缘算力客户端 中使用邮箱和密码登录。</p>";
  return page("注册 ZEQ 账户", notice, form);
}

// The minimum, the step and the fee in the hint are fixed text and follow no setting, so they need
// editing by hand when the rules change. The step of 0.0001 matches the ten-thousandths in which
// amounts are booked. No submitted value is put back, so the form returns blank beside an error
// notice.
std::string withdraw_page(const Notice& notice) {
  const std::string form =
      "<form method=\"post\" action=\"/withdraw\">"
      "<label for=\"email\">邮箱</label>"
      "<input id=\"email\" name=\"email\" type=\"email\" required>"
      "<label for=\"password\">密码</label>"
      "<input id=\"password\" name=\"password\" type=\"password\" required>"
      "<label for=\"amount\">提现金额（ZEQ）</label>"
      "<input id=\"amount\" name=\"amount\" type=\"number\" min=\"10\" step=\"0.0001\" required>"
      "<label for=\"address\">提现地址</label>"
      "<input id=\"address\" name=\"address\" required maxlength=\"64\">"
      "<button type=\"submit\">申请提现</button></form>"
      "<p class=\"hint\">* 最小提现额度: 10 ZEQ，每笔另收手续费 0.1 ZEQ</p>";
  return page("ZEQ 提现", notice, form);
}

std::string download_page(std::string_view version, std::string_view release_notes) {
  const std::string v = html_escape(version);
  // Built from the escaped version, so it goes into the markup below without another html_escape.
  // Version 1.2.0 gives zeq-edge-dorvan_1.2.0_amd64.deb.
  const std::string package = "zeq-edge-dorvan_" + v + "_amd64.deb";
  std::string body;
  body += "<p>最新版本：<strong>v" + v + "</strong></p>";
  body += "<p>ZEQ边缘算力客户端以 Debian 软件包发布，软件包由网络运营方提供，"
          "例如 64 位 x86 电脑使用 <code>" + package + "</code>。</p>";
  body += "<p>取得软件包后，在终端中安装（已安装的旧版本会被替换，账户和本地数据保留）：</p>";
  // The leading ./ makes apt install the local file; without it apt would look for a package of
  // that name in its repositories.
  body += "<pre>sudo apt install ./" + package + "</pre>";
  body += "<p class=\"hint\">安装完成后重新启动客户端即可使用新版本。</p>";
  if (!release_notes.empty()) {
    // Escaping keeps the newlines of the notes, and the pre-line rule of the notes class shows
    // them as line breaks.
    body += "<h2>更新说明</h2><p class=\"notes\">" + html_escape(release_notes) + "</p>";
  }
  return page("下载 ZEQ边缘算力客户端", {}, body);
}

}  // namespace zeq::service
