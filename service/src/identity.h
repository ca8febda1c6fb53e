// How e-mail addresses and usernames are compared. Two spellings a person
// would read as the same name belong to one account: Unicode compatibility
// forms and case are folded away, and names that only look alike (letters
// borrowed from another script, invisible characters, direction overrides)
// are refused rather than told apart.
#pragma once

#include <string>
#include <string_view>

namespace zeq::service {

struct Identity {
  std::string text;   // as stored and shown: NFKC
  std::string key;    // what two names are compared by
  std::string error;  // for the person signing up; empty when the name is acceptable
  bool ok() const { return error.empty(); }
};

// The address in NFKC, case-folded (text and key are the same).
Identity email_identity(std::string_view email);
// The name in NFKC; the key is the confusable skeleton of its case-folded form,
// so "Demo", "ｄｅｍｏ" and a Cyrillic "dеmo" share one.
Identity username_identity(std::string_view username);
// The key alone, without the checks: for names accepted before they were made.
std::string username_key(std::string_view username);
// Case-folded NFKC: whether two names are the same name, not only alike.
std::string folded(std::string_view text);

}  // namespace zeq::service
