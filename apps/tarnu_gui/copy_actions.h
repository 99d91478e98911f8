// What the form puts on the clipboard or opens. Passwords and one-time codes
// go through the clipboard guard, which clears them after its delay; usernames
// and addresses are not secrets and are copied as they are.
#pragma once

#include <QString>

#include <exception>
#include <string>

namespace tarnu::gui {

class EntryPage;
struct Workspace;

class CopyActions {
 public:
  CopyActions(Workspace& workspace, EntryPage& page) : ws_(workspace), page_(page) {}

  // The password field exactly as typed, else the shown entry's password.
  void copy_password();
  // The password of a listed entry (a double-clicked row).
  void copy_listed_password(int row);
  void copy_username();
  void copy_url();
  // Opens the form's web address in the browser ("https://" is added when
  // the address names no scheme); other schemes are refused.
  void open_url();
  void copy_totp_code();

 private:
  void copy_plain(const std::string& text, const QString& what);
  void copy_failed(const std::exception& e);

  Workspace& ws_;
  EntryPage& page_;
};

}  // namespace tarnu::gui
