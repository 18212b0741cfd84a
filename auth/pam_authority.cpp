// PAM conversation and outcome mapping. The service keeps its own failure delay, so PAM's is
// switched off; the password is handed to PAM once, for the first hidden prompt only.
#include "auth/pam_authority.h"

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>

#include "auth/secret.h"

namespace auth {
namespace {

struct Conversation {
  Secret user;
  Secret password;
  bool passwordGiven = false;
};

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
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        // A second hidden prompt (a new password, say) is not something a logon can answer.
        if (conv->passwordGiven) return fail();
        conv->passwordGiven = true;
        replies[i].resp = strdup(conv->password.c_str());
        break;
      case PAM_PROMPT_ECHO_ON:
        replies[i].resp = strdup(conv->user.c_str());
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        continue;
      default:
        return fail();
    }
    if (replies[i].resp == nullptr) return fail();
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

Outcome PamAuthority::check(std::string_view user, std::string_view password, std::string& why) {
  Conversation conv;
  if (!conv.user.append(user) || !conv.password.append(password)) return Outcome::Refused;
  const pam_conv pamConv{converse, &conv};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service_.c_str(), conv.user.c_str(), &pamConv, &handle);
  if (rc != PAM_SUCCESS) {
    why = "PAM service " + service_ + " could not start";
    return Outcome::TemporaryFailure;
  }
  pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&noDelay));
  rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  const Outcome outcome = outcomeOf(rc);
  if (outcome == Outcome::TemporaryFailure) why = pam_strerror(handle, rc);
  pam_end(handle, rc);
  return outcome;
}

}  // namespace auth
