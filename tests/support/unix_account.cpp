// Making and removing the account through the system's own tools, so the account is exactly what
// an administrator's would be.
#include "tests/support/unix_account.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/processes.h"

namespace testsupport {

// Creates a throwaway account or group in the constructor and deletes it in the destructor, both
// by running system commands. The numeric id is the success flag: it stays at -1 until the tool
// exits with 0 and the new name is found in the user or group database. Without root the
// constructors return at once and the destructors run nothing.
UnixAccount::UnixAccount(const std::string& stem, const std::vector<std::string>& useradd) {
  if (geteuid() != 0) return;
  std::random_device random;
  // The number has five digits, 10000 to 99999: a draw of 123456 leaves 33456, so the stem "vkt"
  // gives "vkt43456".
  name_ = stem + std::to_string(10000 + random() % 90000);
  home_ = "/home/" + name_;
  std::vector<std::string> argv = {"useradd", "--create-home", "--home-dir", home_,
                                   "--shell", "/bin/bash",     "--comment",  "Velkora test"};
  argv.insert(argv.end(), useradd.begin(), useradd.end());
  argv.push_back(name_);
  const Ran made = run(argv, {}, true);
  const passwd* pw = made.exitCode == 0 ? getpwnam(name_.c_str()) : nullptr;
  if (pw != nullptr) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
}

UnixAccount::~UnixAccount() {
  if (name_.empty()) return;
  // userdel refuses an account with processes; a failed test may leave some.
  for (int round = 0; round < 50 && ok(); ++round) {
    // Scans again each round, as a process may fork between scan and kill; after 50 rounds, about
    // 5 s, userdel runs anyway.
    const auto left = processes();
    if (left.empty()) break;
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run({"userdel", "--remove", name_}, {}, true);
  std::error_code ec;
  // With ec, filesystem errors are stored rather than thrown out of the destructor, which would
  // end the program.
  std::filesystem::remove_all(home_, ec);
}

bool UnixAccount::setPassword(const std::string& password) const {
  return run({"chpasswd"}, name_ + ":" + password + "\n", true).exitCode == 0;
}

std::vector<pid_t> UnixAccount::processes() const {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // A process may end after the listing, so a failed stat just skips it.
    if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid_) continue;
    const pid_t pid = std::stoi(name);
    if (alive(pid)) found.push_back(pid);
  }
  return found;
}

UnixGroup::UnixGroup(const std::string& stem) {
  if (geteuid() != 0) return;
  std::random_device random;
  name_ = stem + std::to_string(10000 + random() % 90000);
  const group* gr =
      run({"groupadd", name_}, {}, true).exitCode == 0 ? getgrnam(name_.c_str()) : nullptr;
  if (gr != nullptr) gid_ = gr->gr_gid;
}

UnixGroup::~UnixGroup() {
  if (ok()) run({"groupdel", name_}, {}, true);
}

}  // namespace testsupport
