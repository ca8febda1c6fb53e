/*
 * Turns a typed e-mail address or username into the text to store and the key to compare by, or
 * into a message that says why it is refused. Both take the same path: scan the raw text,
 * normalise it, run ICU's spoof checks on the normalised form, then build the result. An address
 * is its own key, while a username's key is a skeleton. The normalisers and the checker are made
 * on first use and shared by later calls. Unacceptable names come back as an error text, whereas a
 * failure inside ICU is thrown.
 */
#include "identity.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace zeq::service {

namespace {

constexpr const char* kBadEmail = "邮箱格式不正确";
constexpr const char* kEmailLookAlike = "邮箱不能包含不可见字符，也不能混用多种文字";
constexpr const char* kUsernameSpace = "用户名需为2到48个字符，且不含空格";
constexpr const char* kUsernameHidden = "用户名不能包含不可见字符或文字方向控制符";
constexpr const char* kUsernameMixed = "用户名不能混用多种文字（例如拉丁字母与西里尔字母）";
constexpr const char* kUsernameMalformed = "用户名包含无效字符";

enum class Scan { ok, malformed, space, hidden };

// Characters that show as nothing, or change how their neighbours show.
bool is_hidden(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // This depends on the Unicode data of the ICU in use: a character newer than that data counts
    // as hidden.
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      // The categories above miss some invisible characters, such as variation selectors, which
      // are marks, and the Hangul filler, which is a letter.
      return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
             u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
  }
}

// Looks at what was typed, before normalising: folding would quietly drop
// some of these characters, and the name must be refused, not changed.
Scan scan(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  Scan found = Scan::ok;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past the whole sequence, which is why the loop has no step of its own, and
    // gives a negative c for ill-formed bytes.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return Scan::malformed;
    // Tested before is_hidden because a tab is both white space and a control character, and is to
    // be reported as a space. A zero-width space is not white space to Unicode and ends up as
    // hidden.
    if (u_isUWhiteSpace(c) || u_charType(c) == U_SPACE_SEPARATOR) {
      found = Scan::space;
    } else if (is_hidden(c) && found == Scan::ok) {
      // A space found earlier or later takes precedence over a hidden character; malformed bytes
      // override both by returning at once.
      found = Scan::hidden;
    }
  }
  return found;
}

[[noreturn]] void icu_failed(const char* what, UErrorCode status) {
  throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

const icu::Normalizer2& nfkc() {
  // ICU owns the instance, so it must not be deleted. If the set-up throws, the static stays unset
  // and the next call tries again.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) icu_failed("NFKC", status);
    return n;
  }();
  return *instance;
}

const icu::Normalizer2& nfkc_casefold() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) icu_failed("NFKC_Casefold", status);
    return n;
  }();
  return *instance;
}

// Configured once; checking and skeletons are safe from any thread after that.
const USpoofChecker* spoof_checker() {
  static const USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    // Highly restrictive: one script, or Latin with the CJK scripts that are
    // written with it (Han with Hiragana and Katakana, Bopomofo or Hangul).
    uspoof_setChecks(made, USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS | USPOOF_INVISIBLE,
                     &status);
    uspoof_setRestrictionLevel(made, USPOOF_HIGHLY_RESTRICTIVE);
    // ICU calls do nothing once status holds a failure, so one test after the set-up covers both
    // calls that take it. The checker is kept for the life of the process and is not closed.
    if (U_FAILURE(status)) icu_failed("spoof checker", status);
    return made;
  }();
  return checker;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString normalized(const icu::Normalizer2& form, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = form.normalize(text, status);
  if (U_FAILURE(status)) icu_failed("normalize", status);
  return out;
}

bool passes_spoof_checks(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The result is a set of bits, one for each kind of check that failed, so 0 means the text
  // passed.
  const int32_t failed = uspoof_check2UnicodeString(spoof_checker(), text, nullptr, &status);
  if (U_FAILURE(status)) icu_failed("spoof check", status);
  return failed == 0;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Case is folded first because a skeleton keeps case apart: without it "Demo" and "demo" would get
// different keys.
std::string skeleton_of(const icu::UnicodeString& name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(spoof_checker(), 0, normalized(nfkc_casefold(), name), skeleton,
                                  &status);
  if (U_FAILURE(status)) icu_failed("skeleton", status);
  return utf8(skeleton);
}

}  // namespace

std::string folded(std::string_view text) {
  return utf8(normalized(nfkc_casefold(), from_utf8(text)));
}

Identity email_identity(std::string_view email) {
  switch (scan(email)) {
    case Scan::malformed:
    case Scan::space:
      return {{}, {}, kBadEmail};
    case Scan::hidden:
      return {{}, {}, kEmailLookAlike};
    case Scan::ok:
      break;
  }
  // Folding comes before the spoof checks so that they judge the text that will be stored. It
  // covers the part before the @ too, so case does not tell two addresses apart.
  const icu::UnicodeString address = normalized(nfkc_casefold(), from_utf8(email));
  if (!passes_spoof_checks(address)) return {{}, {}, kEmailLookAlike};
  std::string text = utf8(address);
  return {text, text, {}};
}

Identity username_identity(std::string_view username) {
  switch (scan(username)) {
    case Scan::malformed:
      return {{}, {}, kUsernameMalformed};
    case Scan::space:
      return {{}, {}, kUsernameSpace};
    case Scan::hidden:
      return {{}, {}, kUsernameHidden};
    case Scan::ok:
      break;
  }
  // Plain NFKC keeps the capitals for display; only the key is case-folded. "Demo" keeps its text,
  // and its key is made from "demo".
  const icu::UnicodeString name = normalized(nfkc(), from_utf8(username));
  if (!passes_spoof_checks(name)) return {{}, {}, kUsernameMixed};
  return {utf8(name), skeleton_of(name), {}};
}

// Nothing is refused here: malformed bytes become replacement characters in from_utf8 and take
// part in the key.
std::string username_key(std::string_view username) { return skeleton_of(from_utf8(username)); }

}  // namespace zeq::service
