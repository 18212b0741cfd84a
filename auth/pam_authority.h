// The Linux-PAM authority: checks a user name and password with a named PAM service (its `auth`
// and `account` stacks, and its `password` stack for a password that must be changed), and, for
// a logon it accepted, runs the PAM side of the session with the same handle. The conversation
// answers the first hidden prompt with the password and a name prompt with the name; every other
// prompt, and what the modules say, goes to the person through a PamPrompter. Used in the
// service's logon worker (logon_worker/), never in the service itself.
#pragma once

#include <security/pam_appl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authority.h"
#include "auth/secret.h"

namespace auth {

// The person at the logon, for what PAM asks beyond the dialog's name and password.
class PamPrompter {
 public:
  virtual ~PamPrompter() = default;
  // Asks with the module's own text; true with the answer in `answer`, false when the person
  // cancelled or nobody could answer.
  virtual bool ask(bool hidden, std::string_view text, AnswerSecret& answer) = 0;
  // What a module tells the person (PAM_TEXT_INFO, PAM_ERROR_MSG), in order with the prompts.
  virtual void tell(std::string_view text) = 0;
};

class PamAuthority final : public Authority {
 public:
  // `configDir`: the folder PAM reads the service's file from (pam_start_confdir); empty for the
  // system's own. `prompter` (or none: every further prompt fails) is asked during the check.
  explicit PamAuthority(std::string service, std::string configDir = {},
                        PamPrompter* prompter = nullptr);
  // Closes a session still open and ends the handle.
  ~PamAuthority() override;
  PamAuthority(const PamAuthority&) = delete;
  PamAuthority& operator=(const PamAuthority&) = delete;

  // One check per authority: authentication, the account's check and, when the password has
  // expired, its change (at most kChangeRounds rounds). An accepted one keeps the handle for the
  // session; `error` says why a logon was refused after the password was right.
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
  // What the modules said (PAM_TEXT_INFO, PAM_ERROR_MSG) since the last call and outside the
  // check, for the log.
  std::vector<std::string> takeNotes();

  static constexpr int kChangeRounds = 3;

  struct Conversation;

 private:
  // pam_chauthtok rounds for an expired password; PAM_SUCCESS once changed, else the reason in
  // `error` and a code that refuses.
  int changeExpired(std::string& error);

  std::string service_;
  std::string configDir_;
  PamPrompter* prompter_;
  std::unique_ptr<Conversation> conv_;
  pam_handle_t* handle_ = nullptr;
  int lastRc_ = PAM_SUCCESS;
  bool credentials_ = false;
  bool sessionOpen_ = false;
};

}  // namespace auth
