// The logon worker: whatever the authority does (an account file that is a FIFO, a PAM module
// that never returns), the service answers the logon, stays responsive, and ends on SIGTERM.
// Runs the real sesd and its worker; pam_wrapper stands in for the system's PAM configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sesd/worker_process.h"
#include "tests/sesd/sesd_harness.h"
#include "tests/support/pam_wrapper.h"
#include "tests/support/processes.h"

namespace sesd_test {
namespace {

using testsupport::processesRunning;

// Package libpam-modules.
constexpr const char* kPamExec = "/lib/x86_64-linux-gnu/security/pam_exec.so";
// The service gives a worker 30 s; this leaves room for a loaded machine.
constexpr std::chrono::milliseconds kWorkerGuard = 90s;

class SesdWorker : public ::testing::Test {
 protected:
  // Starts the service and registers a daemon for the logon.
  void start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    sesd.emplace(dir, std::move(args), std::move(env));
    ASSERT_TRUE(startDaemon(*sesd, daemon, id, SES_EVENTNUM_LOGON)) << sesd->log();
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
    return testsupport::pamWrapperEnvironment(dir / "pam.d");
  }

  // A sleep no other test runs at the same time; whatever is left of it goes with the test.
  std::vector<std::string> ownSleep() {
    hang = {"/bin/sleep", std::to_string(100000 + getpid() % 100000)};
    return hang;
  }

  void TearDown() override {
    daemon.reset();
    sesd.reset();
    if (!hang.empty()) {
      for (const pid_t pid : processesRunning(hang)) kill(pid, SIGKILL);
    }
  }

  TempDir dir;
  std::optional<Sesd> sesd;
  std::optional<Client> daemon;
  ULONG id = 0;
  std::vector<std::string> hang;
};

// The check and its answer pass intact; anything cut short, too long or of another kind is refused.
TEST(SesdLogonWorker, MessagesDecodeOnlyWhatWasEncoded) {
  namespace w = ses::worker;
  auth::Secret user;
  auth::Secret password;
  ASSERT_TRUE(user.append("J\xC3\xBCrgen") && password.append("Gr\xC3\x9F:pw"));
  w::Message check;
  w::encodeCheck(user, password, check);
  auth::Secret gotUser;
  auth::Secret gotPassword;
  ASSERT_TRUE(w::decodeCheck(check.bytes(), gotUser, gotPassword));
  EXPECT_EQ(gotUser.view(), user.view());
  EXPECT_EQ(gotPassword.view(), password.view());

  w::Message answer;
  w::encodeAnswer({auth::Outcome::Refused, "bad\nline", {}}, answer);
  const auto got = w::decodeAnswer(answer.bytes());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, auth::Outcome::Refused);
  EXPECT_EQ(got->why, "bad line") << "a reason cannot break the log's lines";

  const auto bytes = check.bytes();
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  std::vector<std::uint8_t> otherMagic(bytes.begin(), bytes.end());
  otherMagic[0] ^= 1;
  for (const auto& bad : {std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), longer,
                          otherMagic, std::vector<std::uint8_t>{}}) {
    auth::Secret u;
    auth::Secret p;
    EXPECT_FALSE(w::decodeCheck(bad, u, p)) << bad.size();
    EXPECT_TRUE(u.empty() && p.empty());
    EXPECT_FALSE(w::decodeAnswer(bad));
  }
  EXPECT_FALSE(w::decodeAnswer(check.bytes())) << "a check is no answer";
  EXPECT_FALSE(w::decodeOrder(answer.bytes()));
  w::Message end;
  w::encodeOrder(w::Kind::End, end);
  EXPECT_EQ(w::decodeOrder(end.bytes()), w::Kind::End);
}

// What the worker starts with, whatever state the service is in: its socket as descriptor 3 and
// nothing else, no blocked or ignored signal, umask 022, a process group of its own.
TEST(SesdLogonWorker, StartsWithOnlyItsSocketAndDefaultSignalsAndUmask) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  const auto oldPipe = signal(SIGPIPE, SIG_IGN);
  const mode_t oldMask = umask(077);
  const int stray = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);

  std::string error;
  auth::Secret user;
  auth::Secret password;
  ASSERT_TRUE(user.append("anna") && password.append("geheim"));
  const sesd::WorkerProgram sleeper{"/bin/sleep", {"1000"}, 0, {}, {}};
  auto worker = sesd::WorkerProcess::start(sleeper, user, password, error);

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, oldPipe);
  umask(oldMask);
  close(stray);
  ASSERT_TRUE(worker) << error;

  const std::string proc = "/proc/" + std::to_string(worker->pid());
  // The loader and sleep's own set-up open descriptors for a moment; only once it sleeps is
  // what it holds what it was given.
  ASSERT_TRUE(eventually([&] {
    return readFile(proc + "/cmdline") == std::string("/bin/sleep\0001000\000", 16) &&
           readFile(proc + "/wchan").find("nanosleep") != std::string::npos;
  })) << "the worker program runs and sleeps";
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
    fds.push_back(entry.path().filename().string());
  EXPECT_EQ(fds, std::vector<std::string>{"3"});
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/3").string().rfind("socket:", 0), 0u);
  const std::string status = readFile(proc + "/status");
  for (const char* line :
       {"SigBlk:\t0000000000000000\n", "SigIgn:\t0000000000000000\n", "Umask:\t0022\n"})
    EXPECT_NE(status.find(line), std::string::npos) << line << status;
  EXPECT_EQ(getpgid(worker->pid()), worker->pid());
  const pid_t pid = worker->pid();
  worker.reset();
  EXPECT_NE(kill(pid, 0), 0) << "killed and reaped with its handle";
}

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
  start({"--pam", "velkora-test", "--pam-config-dir", dir / "pam.d"}, hangingPam(ownSleep()));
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
  start({"--pam", "velkora-test", "--pam-config-dir", dir / "pam.d"}, hangingPam(ownSleep()));
  enter("anna", "geheim");
  ASSERT_TRUE(eventually([&] { return !processesRunning(hang).empty(); })) << "the module runs";
  sesd->signal(SIGTERM);
  EXPECT_EQ(sesd->waitExit(), 0);
  EXPECT_TRUE(eventually([&] { return processesRunning(hang).empty(); }))
      << "what the module started ends with the service";
}

}  // namespace
}  // namespace sesd_test
