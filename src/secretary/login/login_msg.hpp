// The texts a user reads while the Zaderurud signs in to a web application, in the language of
// the user's request: English, Chinese or Persian. A LoginMsg is chosen once from a language
// code and is freely copied into the tasks of a login.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace secretary::login {

class LoginMsg {
 public:
  // The language of a code such as "fa-IR", "zh_Hant" or "en": the part before the first
  // "_" or "-", lower-cased; two letters "fa" / "zh", or three letters "per" "fas" "prs" /
  // "chi" "zho", choose Persian / Chinese; anything else is English.
  explicit LoginMsg(std::string_view code = "en");
  static LoginMsg new_for(std::string_view code) { return LoginMsg(code); }

  // "en", "zh" or "fa".
  const std::string& lang() const { return lang_; }
  // A login mode's display name: the password or phone-number word in Persian and Chinese
  // (the password word only for exactly "password"); in English the mode text unchanged.
  std::string mode_name(std::string_view mode) const;

  std::string request(std::string_view a0) const;
  std::string opening(std::string_view a0) const;
  std::string page_opened() const;
  std::string page_qr_first() const;
  std::string page_no_phone() const;
  // The two page_* texts that name a login mode take the mode text and show its mode_name.
  std::string page_no_switch(std::string_view a0) const;
  std::string page_switched_clicked(std::string_view a0, std::string_view a1) const;
  std::string page_phone_filled() const;
  std::string page_no_credentials() const;
  std::string page_credentials_filled() const;
  std::string page_maybe_signed_in() const;
  std::string signing_in(std::string_view a0) const;
  std::string browser_timeout(std::string_view a0) const;
  std::string cannot_start(std::string_view a0, std::string_view a1) const;
  std::string reading_page() const;
  std::string doing(std::string_view a0) const;
  std::string what_is_code() const;
  std::string waiting_for_code() const;
  std::string enter_code(std::string_view a0) const;
  std::string finalizing() const;
  std::string success() const;
  std::string failed(std::string_view a0) const;
  std::string cancelled() const;
  std::string login_window_timeout(std::string_view a0) const;

 private:
  // The text of the chosen language with its "{}" placeholders filled in order, verbatim.
  std::string pick(std::string_view en, std::string_view zh, std::string_view fa,
                   std::initializer_list<std::string_view> args = {}) const;
  template <class... A>
  std::string pick(std::string_view en, std::string_view zh, std::string_view fa, std::string_view a0,
                   A... rest) const {
    return pick(en, zh, fa, {a0, std::string_view(rest)...});
  }
  std::string lang_;
};

// The template with each "{}" replaced by the next argument (inserted text is not scanned
// again); placeholders beyond the arguments become empty.
std::string fill_placeholders(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace secretary::login
