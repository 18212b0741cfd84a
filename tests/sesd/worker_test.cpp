// The logon worker: whatever the authority does (an account file that is a FIFO, a PAM module
// that never returns), the service answers the logon, stays responsive, and ends on SIGTERM.
// Runs the real sesd and its worker; pam_wrapper stands in for the system's PAM configuration.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/sesd/sesd_harness.h"

namespace sesd_test {
namespace {

constexpr const char* kPamExec = "/usr/lib/x86_64-linux-gnu/security/pam_exec.so";
// The service gives a worker 30 s; this leaves room for a loaded machine.
constexpr std::chrono::milliseconds kWorkerGuard = 90s;

// Pids of processes whose command line is exactly `argv`.
std::vector<pid_t> processesRunning(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const std::string& a : argv) wanted += a + '\0';
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    if (readFile("/proc/" + std::to_string(pid) + "/cmdline") == wanted) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Waits (bounded) until `done` holds.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds guard = kGuard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SesdWorker : public ::testing::Test {
 protected:
  // Starts the service and registers a daemon for the logon.
  void start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    sesd.emplace(dir, std::move(args), std::move(env));
    ASSERT_TRUE(sesd->ok()) << sesd->log();
    daemon.emplace(sesd->socket());
    id = daemon->registerDaemon(SES_EVENTNUM_LOGON);
    ASSERT_NE(id, 0u);
  }

  void enter(const std::string& user, const std::string& password) {
    auto request = daemon->wait(id);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->Event, SES_EVENT_LOGON_REQUEST);
    fillLogon(*request, user, password);
    ASSERT_EQ(daemon->returnEvent(*request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
  }

  // The logon's result, answered as the program's daemon would.
  ULONG result(std::chrono::milliseconds guard = kGuard) {
    const auto done = daemon->wait(id, guard);
    EXPECT_TRUE(done) << "no logon result";
    if (!done) return 0;
    EXPECT_EQ(done->Event, SES_EVENT_LOGON_DONE);
    const bool accepted = done->EventStatus == SES_STATUS_LOGON_ENTERED;
    daemon->returnEvent(*done, id, accepted ? SES_STATUS_SERVED : SES_STATUS_LOGON_FAILED);
    return done->EventStatus;
  }

  // A PAM service whose auth stack runs `hang` and waits for it.
  std::vector<std::string> hangingPam(const std::vector<std::string>& hang) {
    EXPECT_EQ(mkdir((dir / "pam.d").c_str(), 0700), 0);
    std::ofstream service(dir / "pam.d/velkora-test");
    service << "auth required " << kPamExec;
    for (const std::string& a : hang) service << " " << a;
    service << "\naccount required " << kPamExec << " /bin/true\n";
    return {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1",
            "PAM_WRAPPER_SERVICE_DIR=" + (dir / "pam.d"), "ASAN_OPTIONS=verify_asan_link_order=0",
            "UID_WRAPPER_DISABLE_DEEPBIND=1"};
  }

  // A sleep no other test runs at the same time.
  std::vector<std::string> ownSleep() const {
    return {"/bin/sleep", std::to_string(100000 + getpid() % 100000)};
  }

  TempDir dir;
  std::optional<Sesd> sesd;
  std::optional<Client> daemon;
  ULONG id = 0;
};

TEST_F(SesdWorker, AccountFileThatIsAFifoAtStartIsRefused) {
  ASSERT_EQ(mkfifo((dir / "accounts").c_str(), 0600), 0);
  Sesd service(dir, {"--accounts", dir / "accounts"});
  EXPECT_FALSE(service.ok());
  EXPECT_EQ(service.waitExit(), 5) << "the authority is unusable";
}

TEST_F(SesdWorker, AccountFileSwappedForAFifoRefusesTheLogonAndTheServiceEnds) {
  ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
  start({"--accounts", dir / "accounts"});
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(rename((dir / "fifo").c_str(), (dir / "accounts").c_str()), 0);
  enter("anna", "geheim");
  EXPECT_EQ(result(), SES_STATUS_LOGON_REJECTED);
  EXPECT_NE(sesd->log().find("logon of 'anna': temporary failure"), std::string::npos)
      << sesd->log();
  EXPECT_NE(sesd->log().find("not a regular file"), std::string::npos) << sesd->log();
  sesd->signal(SIGTERM);
  EXPECT_EQ(sesd->waitExit(), 0);
}

TEST_F(SesdWorker, HangingPamModuleIsEndedAfterThirtySecondsAndTheLogonRefused) {
  const auto hang = ownSleep();
  start({"--pam", "velkora-test"}, hangingPam(hang));
  enter("anna", "geheim");
  ASSERT_TRUE(eventually([&] { return !processesRunning(hang).empty(); })) << "the module runs";
  EXPECT_EQ(result(kWorkerGuard), SES_STATUS_LOGON_REJECTED);
  EXPECT_NE(sesd->log().find("no answer within 30 s"), std::string::npos) << sesd->log();
  EXPECT_TRUE(eventually([&] { return processesRunning(hang).empty(); }))
      << "what the module started ends with the worker";
  // The service goes on: the next logon is asked for after the delay.
  const auto next = daemon->wait(id);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Event, SES_EVENT_LOGON_REQUEST);
}

TEST_F(SesdWorker, SigtermEndsTheServiceWhileAPamModuleHangs) {
  const auto hang = ownSleep();
  start({"--pam", "velkora-test"}, hangingPam(hang));
  enter("anna", "geheim");
  ASSERT_TRUE(eventually([&] { return !processesRunning(hang).empty(); })) << "the module runs";
  sesd->signal(SIGTERM);
  EXPECT_EQ(sesd->waitExit(), 0);
  EXPECT_TRUE(eventually([&] { return processesRunning(hang).empty(); }))
      << "what the module started ends with the service";
}

}  // namespace
}  // namespace sesd_test
