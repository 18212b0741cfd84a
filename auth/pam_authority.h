// The Linux-PAM authority: checks a user name and password with a named PAM service (its `auth`
// and `account` stacks), and, for a logon it accepted, runs the PAM side of the session with the
// same handle. Used in the service's logon worker (logon_worker/), never in the service itself.
#pragma once

#include <security/pam_appl.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/authority.h"

namespace auth {

class PamAuthority final : public Authority {
 public:
  // `configDir`: the folder PAM reads the service's file from (pam_start_confdir); empty for the
  // system's own.
  explicit PamAuthority(std::string service, std::string configDir = {});
  // Closes a session still open and ends the handle.
  ~PamAuthority() override;
  PamAuthority(const PamAuthority&) = delete;
  PamAuthority& operator=(const PamAuthority&) = delete;

  // One check per authority. An accepted one keeps the handle for the session; `error` says why an
  // expired account or a required password change was refused.
  Outcome check(std::string_view user, std::string_view password, std::string& error) override;
  unsigned source() const override { return kSourcePam; }

  // After an accepted check: the Unix account PAM authenticated (PAM_USER).
  std::string user() const;
  // pam_setcred(PAM_ESTABLISH_CRED), PAM_TTY, pam_open_session; false with the reason in `error`.
  bool openSession(const std::string& tty, std::string& error);
  // pam_getenvlist: NAME=VALUE lines for the session's environment.
  std::vector<std::string> environment() const;
  // pam_close_session, pam_setcred(PAM_DELETE_CRED) for an open session, then pam_end.
  void end();
  // What the modules said (PAM_TEXT_INFO, PAM_ERROR_MSG) since the last call, for the log.
  std::vector<std::string> takeNotes();

  struct Conversation;

 private:
  std::string service_;
  std::string configDir_;
  std::unique_ptr<Conversation> conv_;
  pam_handle_t* handle_ = nullptr;
  int lastRc_ = PAM_SUCCESS;
  bool credentials_ = false;
  bool sessionOpen_ = false;
};

}  // namespace auth
