// PAM conversation and outcome mapping, and the session calls on the handle that authenticated.
// The service keeps its own failure delay, so PAM's is switched off. The password is handed to
// PAM once, for the first hidden prompt of authentication only, and wiped as soon as that is
// over; what the person answers to the other prompts is wiped as soon as PAM has its copy.
#include "auth/pam_authority.h"

#include <string.h>

#include <cstdlib>

namespace auth {

struct PamAuthority::Conversation {
  Secret user;
  Secret password;
  bool authenticating = false;  // inside pam_authenticate: the dialog's answers apply
  bool passwordGiven = false;
  bool nameGiven = false;
  PamPrompter* prompter = nullptr;  // during the check only
  bool unanswered = false;          // a prompt was cancelled or could not be asked
  std::vector<std::string> notes;
};

namespace {

using Conversation = PamAuthority::Conversation;

// The person's answer to a prompt, in memory PAM owns (and frees); null when there is none.
char* askPerson(Conversation& conv, const pam_message& message) {
  if (conv.prompter == nullptr) return nullptr;
  AnswerSecret answer;
  const bool hidden = message.msg_style == PAM_PROMPT_ECHO_OFF;
  if (!conv.prompter->ask(hidden, message.msg != nullptr ? message.msg : "", answer)) {
    conv.unanswered = true;
    return nullptr;
  }
  return strdup(answer.c_str());
}

char* answerOf(Conversation& conv, const pam_message& message) {
  if (message.msg_style == PAM_PROMPT_ECHO_OFF && conv.authenticating && !conv.passwordGiven &&
      !conv.password.empty()) {
    conv.passwordGiven = true;
    return strdup(conv.password.c_str());
  }
  // A shown prompt before the password is the name's (pam_get_user); any later one is a module's
  // own question.
  if (message.msg_style == PAM_PROMPT_ECHO_ON && conv.authenticating && !conv.passwordGiven &&
      !conv.nameGiven) {
    conv.nameGiven = true;
    return strdup(conv.user.c_str());
  }
  return askPerson(conv, message);
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* conv = static_cast<Conversation*>(data);
  auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  auto fail = [&] {
    for (int i = 0; i < count; ++i) {
      if (replies[i].resp != nullptr) {
        explicit_bzero(replies[i].resp, strlen(replies[i].resp));
        std::free(replies[i].resp);
      }
    }
    std::free(replies);
    return PAM_CONV_ERR;
  };
  for (int i = 0; i < count; ++i) {
    const pam_message& message = *messages[i];
    switch (message.msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        replies[i].resp = answerOf(*conv, message);
        if (replies[i].resp == nullptr) return fail();
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        if (message.msg == nullptr) break;
        if (conv->prompter != nullptr)
          conv->prompter->tell(message.msg);
        else if (conv->notes.size() < 32)
          conv->notes.emplace_back(message.msg);
        break;
      default:
        return fail();
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

void noDelay(int, unsigned, void*) {}

Outcome outcomeOf(int rc) {
  switch (rc) {
    case PAM_SUCCESS:
      return Outcome::Accepted;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
    case PAM_PERM_DENIED:
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
      return Outcome::Refused;
    default:
      return Outcome::TemporaryFailure;
  }
}

}  // namespace

PamAuthority::PamAuthority(std::string service, std::string configDir, PamPrompter* prompter)
    : service_(std::move(service)),
      configDir_(std::move(configDir)),
      prompter_(prompter),
      conv_(std::make_unique<Conversation>()) {}

PamAuthority::~PamAuthority() { end(); }

Outcome PamAuthority::check(std::string_view user, std::string_view password, std::string& error) {
  if (handle_ != nullptr || !conv_->user.append(user) || !conv_->password.append(password)) {
    conv_->password.wipe();
    return Outcome::Refused;
  }
  const pam_conv pamConv{converse, conv_.get()};
  int rc = configDir_.empty() ? pam_start(service_.c_str(), conv_->user.c_str(), &pamConv, &handle_)
                              : pam_start_confdir(service_.c_str(), conv_->user.c_str(), &pamConv,
                                                  configDir_.c_str(), &handle_);
  if (rc != PAM_SUCCESS) {
    handle_ = nullptr;
    conv_->password.wipe();
    error = "PAM service " + service_ + " could not start";
    return Outcome::TemporaryFailure;
  }
  pam_set_item(handle_, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&noDelay));
  // Not silent: what the modules say (a lockout, a password about to expire) is the stack's
  // decision, as with login(1).
  conv_->prompter = prompter_;
  conv_->authenticating = true;
  rc = pam_authenticate(handle_, PAM_DISALLOW_NULL_AUTHTOK);
  conv_->authenticating = false;
  conv_->password.wipe();
  const bool authenticated = rc == PAM_SUCCESS;
  if (authenticated) rc = pam_acct_mgmt(handle_, PAM_DISALLOW_NULL_AUTHTOK);
  if (authenticated && rc == PAM_NEW_AUTHTOK_REQD) rc = changeExpired(error);
  conv_->prompter = nullptr;
  lastRc_ = rc;
  Outcome outcome = outcomeOf(rc);
  // A prompt nobody answered is the person's refusal, not a fault of the system.
  if (rc != PAM_SUCCESS && conv_->unanswered) {
    outcome = Outcome::Refused;
    error = "a prompt was not answered";
  }
  if (outcome == Outcome::TemporaryFailure) error = pam_strerror(handle_, rc);
  // Only after the password was right: saying more before would tell which names exist.
  if (authenticated && rc == PAM_ACCT_EXPIRED) error = "the account has expired";
  if (authenticated && rc == PAM_PERM_DENIED) error = "the account may not log on now";
  if (authenticated && outcome == Outcome::Refused && error.empty())
    error = std::string("the account check refused it: ") + pam_strerror(handle_, rc);
  if (authenticated && outcome != Outcome::Accepted) {
    for (const std::string& note : conv_->notes) error += "; " + note;
    conv_->notes.clear();
  }
  if (outcome != Outcome::Accepted) end();
  return outcome;
}

int PamAuthority::changeExpired(std::string& error) {
  int rc = PAM_NEW_AUTHTOK_REQD;
  for (int round = 0; round < kChangeRounds && !conv_->unanswered; ++round) {
    rc = pam_chauthtok(handle_, PAM_CHANGE_EXPIRED_AUTHTOK);
    if (rc != PAM_TRY_AGAIN && rc != PAM_AUTHTOK_ERR) break;
  }
  if (rc != PAM_SUCCESS)
    error = std::string("the expired password was not changed: ") + pam_strerror(handle_, rc);
  return rc == PAM_SUCCESS ? PAM_SUCCESS : (rc == PAM_CONV_ERR ? rc : PAM_NEW_AUTHTOK_REQD);
}

std::string PamAuthority::user() const {
  const void* item = nullptr;
  if (handle_ == nullptr || pam_get_item(handle_, PAM_USER, &item) != PAM_SUCCESS ||
      item == nullptr)
    return {};
  return static_cast<const char*>(item);
}

bool PamAuthority::openSession(const std::string& tty, std::string& error) {
  if (handle_ == nullptr) {
    error = "no PAM handle";
    return false;
  }
  int rc = pam_setcred(handle_, PAM_ESTABLISH_CRED);
  if (rc == PAM_SUCCESS) {
    credentials_ = true;
    rc = pam_set_item(handle_, PAM_TTY, tty.c_str());
  }
  if (rc == PAM_SUCCESS) {
    rc = pam_open_session(handle_, 0);
    sessionOpen_ = rc == PAM_SUCCESS;
  }
  lastRc_ = rc;
  if (rc != PAM_SUCCESS) error = std::string("PAM session: ") + pam_strerror(handle_, rc);
  return rc == PAM_SUCCESS;
}

std::vector<std::string> PamAuthority::environment() const {
  std::vector<std::string> env;
  if (handle_ == nullptr) return env;
  char** list = pam_getenvlist(handle_);
  if (list == nullptr) return env;
  for (char** entry = list; *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
    explicit_bzero(*entry, strlen(*entry));
    std::free(*entry);
  }
  std::free(list);
  return env;
}

void PamAuthority::end() {
  if (handle_ == nullptr) return;
  if (sessionOpen_) lastRc_ = pam_close_session(handle_, 0);
  if (credentials_) lastRc_ = pam_setcred(handle_, PAM_DELETE_CRED);
  sessionOpen_ = credentials_ = false;
  pam_end(handle_, lastRc_);
  handle_ = nullptr;
}

std::vector<std::string> PamAuthority::takeNotes() {
  std::vector<std::string> notes;
  notes.swap(conv_->notes);
  return notes;
}

}  // namespace auth
