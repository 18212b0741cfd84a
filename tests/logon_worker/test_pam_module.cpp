// A PAM module for the runner's tests, loaded through pam_wrapper: it writes every call it gets
// to a journal file, so a test sees which calls the worker made and in what order, and it acts as
// its arguments say:
//   journal=FILE     where the calls are written, one line each
//   password=WORD    the only password pam_sm_authenticate accepts
//   user=NAME        pam_sm_authenticate sets PAM_USER to NAME (a login name mapped to a Unix one)
//   expired          pam_sm_acct_mgmt answers PAM_ACCT_EXPIRED
//   newtok           pam_sm_acct_mgmt answers PAM_NEW_AUTHTOK_REQD
//   group=GID        pam_sm_setcred(PAM_ESTABLISH_CRED) adds GID to the caller's groups, as
//                    pam_group does
//   askname          pam_sm_authenticate first forgets the user and asks for the name, as
//                    pam_get_user does for a program that started without one
//   answers=FILE     every answer the module gets (the name, the password, the answers below) is
//                    added to FILE as a line "name ...", "password ...", "hidden ..." or
//                    "shown ...": test data only, never in a stack that sees a real secret
// Once the password is right, pam_sm_authenticate goes on with these, in the order given (a
// value with spaces is written [name=some words]; a value @FILE is that file's content, for
// texts no PAM argument holds):
//   info=TEXT        says TEXT as PAM_TEXT_INFO
//   error=TEXT       says TEXT as PAM_ERROR_MSG
//   prompt=TEXT      the prompts after it ask TEXT instead of their own words
//   hidden=ANSWER    asks "Einmalcode: " hidden; anything but ANSWER refuses
//   shown=ANSWER     asks "Lieblingsfarbe? " shown; anything but ANSWER refuses
// pam_sm_open_session puts VELKORA_TEST_PAM=from-pam into the PAM environment and says
// "hello from pam" as PAM_TEXT_INFO.
#include <grp.h>
#include <limits.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string argument(int argc, const char** argv, const char* name) {
  const std::size_t size = std::strlen(name);
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], name, size) == 0 && argv[i][size] == '=') return argv[i] + size + 1;
  }
  return {};
}

bool flag(int argc, const char** argv, const char* name) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

void note(pam_handle_t* pamh, int argc, const char** argv, const std::string& call) {
  const std::string path = argument(argc, argv, "journal");
  if (path.empty()) return;
  std::string line = call;
  const void* tty = nullptr;
  if (pam_get_item(pamh, PAM_TTY, &tty) == PAM_SUCCESS && tty != nullptr)
    line += std::string(" tty=") + static_cast<const char*>(tty);
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string valueOf(const std::string& value) {
  if (value.empty() || value[0] != '@') return value;
  std::ifstream file(value.substr(1), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void record(int argc, const char** argv, const char* kind, const char* answer) {
  const std::string path = argument(argc, argv, "answers");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << kind << ' ' << answer << '\n';
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
  note(pamh, argc, argv, "authenticate");
  if (flag(argc, argv, "askname")) {
    const char* name = nullptr;
    if (pam_set_item(pamh, PAM_USER, nullptr) != PAM_SUCCESS ||
        pam_get_user(pamh, &name, "Name: ") != PAM_SUCCESS || name == nullptr)
      return PAM_AUTH_ERR;
    record(argc, argv, "name", name);
  }
  const char* password = nullptr;
  if (pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr) != PAM_SUCCESS || password == nullptr)
    return PAM_AUTH_ERR;
  record(argc, argv, "password", password);
  if (argument(argc, argv, "password") != password) return PAM_AUTH_ERR;
  const std::string user = argument(argc, argv, "user");
  if (!user.empty()) pam_set_item(pamh, PAM_USER, user.c_str());
  std::string prompt;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = arg.substr(0, eq);
    const std::string value = valueOf(arg.substr(eq + 1));
    if (name == "info") pam_info(pamh, "%s", value.c_str());
    if (name == "error") pam_error(pamh, "%s", value.c_str());
    if (name == "prompt") prompt = value;
    if (name != "hidden" && name != "shown") continue;
    char* answer = nullptr;
    const bool hidden = name == "hidden";
    const char* own = hidden ? "Einmalcode: " : "Lieblingsfarbe? ";
    const int rc = pam_prompt(pamh, hidden ? PAM_PROMPT_ECHO_OFF : PAM_PROMPT_ECHO_ON, &answer,
                              "%s", prompt.empty() ? own : prompt.c_str());
    if (answer != nullptr) record(argc, argv, name.c_str(), answer);
    const bool right = rc == PAM_SUCCESS && answer != nullptr && value == answer;
    if (answer != nullptr) {
      explicit_bzero(answer, std::strlen(answer));
      std::free(answer);
    }
    if (rc != PAM_SUCCESS) return rc;
    if (!right) return PAM_AUTH_ERR;
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  note(pamh, argc, argv,
       (flags & PAM_DELETE_CRED) != 0      ? "setcred delete"
       : (flags & PAM_ESTABLISH_CRED) != 0 ? "setcred establish"
                                           : "setcred other");
  const std::string group = argument(argc, argv, "group");
  if ((flags & PAM_ESTABLISH_CRED) != 0 && !group.empty()) {
    gid_t groups[NGROUPS_MAX + 1];
    const int count = getgroups(NGROUPS_MAX, groups);
    if (count < 0) return PAM_CRED_ERR;
    groups[count] = static_cast<gid_t>(std::stoul(group));
    if (setgroups(static_cast<std::size_t>(count) + 1, groups) != 0) return PAM_CRED_ERR;
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc, const char** argv) {
  note(pamh, argc, argv, "acct_mgmt");
  if (flag(argc, argv, "expired")) return PAM_ACCT_EXPIRED;
  if (flag(argc, argv, "newtok")) return PAM_NEW_AUTHTOK_REQD;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  note(pamh, argc, argv, "open_session");
  pam_putenv(pamh, "VELKORA_TEST_PAM=from-pam");
  pam_info(pamh, "hello from pam");
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  note(pamh, argc, argv, "close_session");
  return PAM_SUCCESS;
}
}
