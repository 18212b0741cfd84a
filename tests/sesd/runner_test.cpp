// The service's side of the person's session, through a copy of the real sesd with a stand-in
// runner beside it (fake_runner.cpp): what the desktop channel carries, that log-off and shutdown
// events wait until nothing of the session is left, and how the service copes with a runner that
// fails, ends by itself, is killed, or does not end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/ses/desktop_channel.h"
#include "platform/ses/worker_protocol.h"
#include "platform/util/unique_fd.h"
#include "tests/sesd/sesd_harness.h"

namespace sesd_test {
namespace {

namespace desktop = ses::desktop;
constexpr ULONG kSessionEvents = SES_EVENTNUM_LOGON | SES_EVENTNUM_LOGOFF | SES_EVENTNUM_SHUTDOWN;
constexpr int kDesktopFdInSesd = 9;

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Bytes of a connection's socket: those it has not read yet, and those it sent that the service
// has not read yet.
int unread(int fd) {
  int bytes = -1;
  return ioctl(fd, SIOCINQ, &bytes) == 0 ? bytes : -1;
}
int untaken(int fd) {
  int bytes = -1;
  return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// Opens `count` connections that leave the service's replies to their notifies unread, until on
// each the socket is full and the rest waits in the service's outbox, so none of them is idle.
// Writes one byte to `ready` when all are so, then holds them until it is killed. For a child
// process: it never returns.
[[noreturn]] void holdBusyConnections(const std::string& socket, int count, int ready) {
  const auto notify = ses::wire::encodeNotifyRequest();
  const auto reply = ses::wire::encodeReply(ses::wire::Op::Notify, SES_RC_ALREADY_SERVED).size();
  const auto taken = [](const Client& c) {
    return eventually([&] { return untaken(c.fd()) == 0; });
  };
  std::vector<Client> held;
  // How many replies a socket takes, learnt on the first connection: one notify at a time until
  // the service has read one whose reply does not reach the socket (it is answered right after it
  // is read; half a second is ample). Its first notify may wait for a daemon, unanswered.
  held.emplace_back(socket);
  std::size_t sent = 0;
  std::size_t fits = 0;
  const auto replies = [&] { return static_cast<std::size_t>(unread(held[0].fd())) / reply; };
  for (;;) {
    if (!held[0].send(notify) || !taken(held[0])) _exit(2);
    if (++sent > 1 && !eventually([&] { return replies() >= sent - 1; }, 500ms)) break;
    fits = replies();
  }
  for (int i = 0; i < 2; ++i) held[0].send(notify);
  while (static_cast<int>(held.size()) < count) {
    held.emplace_back(socket);
    for (std::size_t i = 0; i < fits + 3; ++i)
      if (!held.back().send(notify)) _exit(3);
  }
  for (const Client& c : held)
    if (!c.connected() || !taken(c)) _exit(4);
  const char one = 1;
  if (write(ready, &one, 1) != 1) _exit(5);
  for (;;) pause();
}

class SesdRunner : public ::testing::Test {
 protected:
  // A copy of sesd with the stand-in as its worker, the desktop channel's other end kept here;
  // a service started before goes first, with its folder.
  void start(const std::string& mode, const std::string& more = {}) {
    namespace fs = std::filesystem;
    daemon.reset();
    sesd.reset();
    desktopEnd.reset();
    heard.clear();
    folder.emplace();
    const TempDir& dir = *folder;
    fs::create_directory(dir / "bin");
    fs::copy_file(SESD_BINARY, dir / "bin/sesd");
    fs::copy_file(FAKE_RUNNER_BINARY, dir / "bin/sesd-logon-worker");
    ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "pw\n").exitCode, 0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    desktopEnd.reset(ends[0]);
    const util::UniqueFd theirs(ends[1]);
    sesd.emplace(dir,
                 std::vector<std::string>{"--accounts", dir / "accounts", "--desktop-fd",
                                          std::to_string(kDesktopFdInSesd)},
                 std::vector<std::string>{"FAKE_RUNNER=" + mode, "FAKE_RUNNER_DIR=" + dir.path(),
                                          "FAKE_RUNNER_MORE=" + more},
                 dir / "bin/sesd",
                 std::vector<std::pair<int, int>>{{kDesktopFdInSesd, theirs.get()}});
    ASSERT_TRUE(startDaemon(*sesd, daemon, id, kSessionEvents)) << sesd->log();
  }

  std::string at(const char* name) const { return *folder / name; }

  // The desktop's next message (also noted in `heard`); LoggedOff with no pty if none came.
  desktop::Message told() {
    desktop::Message message;
    pollfd p{desktopEnd.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kGuard.count())) != 1) {
      ADD_FAILURE() << "the desktop was told nothing\n" << sesd->log();
      return message;
    }
    EXPECT_EQ(desktop::receive(desktopEnd.get(), message), desktop::Received::Message);
    heard.push_back(message.kind);
    return message;
  }

  // Reads the desktop's messages up to the next one of `kind`.
  void hearUntil(desktop::Kind kind) {
    for (int i = 0; i < 8; ++i) {
      if (told().kind == kind) return;
    }
    ADD_FAILURE() << "no desktop message of kind " << static_cast<int>(kind);
  }

  SESEVENT next(ULONG code) {
    const auto event = daemon->wait(id);
    EXPECT_TRUE(event) << "no event 0x" << std::hex << code << "\n" << sesd->log();
    if (!event) return {};
    EXPECT_EQ(event->Event, code) << std::hex << "got 0x" << event->Event;
    return *event;
  }

  void answer(const SESEVENT& event, ULONG status = SES_STATUS_SERVED) {
    EXPECT_EQ(daemon->returnEvent(event, id, status), SES_RC_OK);
  }

  // Logs on as anna and answers the result, which starts the session.
  void logOn() {
    SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
    fillLogon(request, "anna", "pw");
    ASSERT_EQ(daemon->returnEvent(request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
    const SESEVENT done = next(SES_EVENT_LOGON_DONE);
    ASSERT_EQ(done.EventStatus, SES_STATUS_LOGON_ENTERED) << sesd->log();
    answer(done);
  }

  pid_t pidIn(const char* name) {
    std::string text;
    eventually([&] { return !(text = readFile(at(name))).empty(); });
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  APIRET startFromAnotherClient(ULONG number) {
    Client starter(sesd->socket());
    return starter.start(number);
  }

  // Whether the service holds a pseudo-terminal master (it must hand the session's on).
  bool serviceHoldsAPty() {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(sesd->pid()) + "/fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec && target == "/dev/ptmx") return true;
    }
    return false;
  }

  void askForWindow() {
    desktop::Message request;
    request.kind = desktop::Kind::NewWindow;
    ASSERT_TRUE(desktop::send(desktopEnd.get(), request));
  }

  // How many More the runner was given.
  std::size_t windowsAsked() {
    std::ifstream file(at("more"));
    std::size_t lines = 0;
    for (std::string line; std::getline(file, line);) ++lines;
    return lines;
  }

  std::optional<TempDir> folder;
  util::UniqueFd desktopEnd;
  std::vector<desktop::Kind> heard;  // by the desktop, in order
  std::optional<Sesd> sesd;
  std::optional<Client> daemon;
  ULONG id = 0;
};

TEST_F(SesdRunner, DesktopSeesTheLogonAndGetsTheSessionsTerminal) {
  start("run");
  EXPECT_EQ(told().kind, desktop::Kind::LoggedOff);
  SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
  fillLogon(request, "anna", "wrong");
  ASSERT_EQ(daemon->returnEvent(request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
  EXPECT_EQ(told().kind, desktop::Kind::Checking);
  EXPECT_EQ(told().kind, desktop::Kind::Notice) << "this stand-in notes every check";
  const SESEVENT refused = next(SES_EVENT_LOGON_DONE);
  EXPECT_EQ(daemon->returnEvent(refused, id, SES_STATUS_LOGON_FAILED), SES_RC_RETURNED_FAILED);
  const desktop::Message delay = told();
  EXPECT_EQ(delay.kind, desktop::Kind::Refused) << "a wrong password has no reason to show";
  EXPECT_EQ(delay.delaySeconds, 2u);
  EXPECT_EQ(told().kind, desktop::Kind::LoggedOff) << "once the delay is over";

  // A refusal whose reason gives nothing away says it, just before the refusal.
  request = next(SES_EVENT_LOGON_REQUEST);
  fillLogon(request, "root", "pw");
  ASSERT_EQ(daemon->returnEvent(request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
  EXPECT_EQ(told().kind, desktop::Kind::Checking);
  EXPECT_EQ(told().text, "checking root");
  const desktop::Message reason = told();
  EXPECT_EQ(reason.kind, desktop::Kind::Notice);
  EXPECT_EQ(reason.text, "Systemkonto");
  const SESEVENT rootRefused = next(SES_EVENT_LOGON_DONE);
  EXPECT_EQ(daemon->returnEvent(rootRefused, id, SES_STATUS_LOGON_FAILED), SES_RC_RETURNED_FAILED);
  EXPECT_EQ(told().kind, desktop::Kind::Refused);
  EXPECT_EQ(told().kind, desktop::Kind::LoggedOff);

  logOn();
  EXPECT_EQ(told().kind, desktop::Kind::Checking);
  const desktop::Message notice = told();
  EXPECT_EQ(notice.kind, desktop::Kind::Notice);
  EXPECT_EQ(notice.text, "checking anna") << "the runner's note, shown to the person too";
  const desktop::Message opened = told();
  ASSERT_EQ(opened.kind, desktop::Kind::SessionOpened);
  EXPECT_EQ(opened.user, "anna");
  ASSERT_TRUE(opened.pty);
  char buffer[16] = {};
  pollfd p{opened.pty.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(kGuard.count())), 1);
  EXPECT_EQ(std::string(buffer, read(opened.pty.get(), buffer, sizeof buffer)), "hello\r\n")
      << "the terminal the runner's session writes to";
  EXPECT_TRUE(eventually([&] { return !serviceHoldsAPty(); }))
      << "the service keeps no copy of the session's terminal";
  EXPECT_NE(sesd->log().find("'anna': checking anna"), std::string::npos) << "the runner's note";
}

// Another command window is the desktop's request on its channel, passed to the runner only while
// the session runs; the runner's answer reaches the desktop: the window's pty, or a refusal that
// says whether the limit was why.
TEST_F(SesdRunner, AnotherWindowComesOnlyFromTheDesktopWhileTheSessionRuns) {
  start("run", "started,refused,failed");
  askForWindow();  // logged off: nothing to open
  logOn();
  hearUntil(desktop::Kind::SessionOpened);
  EXPECT_NE(sesd->log().find("while no session runs; refused"), std::string::npos) << sesd->log();

  askForWindow();
  const desktop::Message opened = told();
  ASSERT_EQ(opened.kind, desktop::Kind::WindowOpened) << "the earlier request left no answer";
  EXPECT_EQ(opened.user, "anna");
  ASSERT_TRUE(opened.pty);
  char buffer[16] = {};
  pollfd p{opened.pty.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(kGuard.count())), 1);
  EXPECT_EQ(std::string(buffer, read(opened.pty.get(), buffer, sizeof buffer)), "window 1\r\n");
  EXPECT_TRUE(eventually([&] { return !serviceHoldsAPty(); }));
  askForWindow();
  const desktop::Message limit = told();
  EXPECT_EQ(limit.kind, desktop::Kind::WindowRefused);
  EXPECT_EQ(limit.mostWindows, ses::worker::kMaxWindows);
  askForWindow();
  const desktop::Message failed = told();
  EXPECT_EQ(failed.kind, desktop::Kind::WindowRefused);
  EXPECT_EQ(failed.mostWindows, 0u);
  EXPECT_EQ(windowsAsked(), 3u);

  // On the public socket there is no such request: the desktop's packet, or its kind as an op of
  // the wire protocol, is a malformed request there.
  const auto bytesOf = [](std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t word : words)
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    return bytes;
  };
  const std::vector<std::uint8_t> requests[] = {
      bytesOf({desktop::kMagic, static_cast<std::uint32_t>(desktop::Kind::NewWindow), 0}),
      bytesOf({ses::wire::kMagic, static_cast<std::uint32_t>(desktop::Kind::NewWindow), 0}),
  };
  for (const auto& bytes : requests) {
    Client client(sesd->socket());
    ASSERT_TRUE(client.sendBytes(bytes));
    EXPECT_EQ(client.await(ses::wire::Op::None).value.rc, SES_RC_MALFORMED);
    EXPECT_TRUE(client.closedByService());
  }
  EXPECT_EQ(windowsAsked(), 3u);
  ASSERT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_OK);
  answer(next(SES_EVENT_LOGOFF_STARTING));
  EXPECT_EQ(windowsAsked(), 3u);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), desktop::Kind::WindowOpened), 1);
}

// Asked for while the session ends, another window is refused without a word to the desktop: the
// runner never hears of it.
TEST_F(SesdRunner, AnotherWindowAskedForWhileTheSessionEndsIsRefusedQuietly) {
  start("deaf");
  logOn();
  hearUntil(desktop::Kind::SessionOpened);
  ASSERT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_OK);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(at("end")); }));
  askForWindow();
  EXPECT_TRUE(eventually([&] {
    return sesd->log().find("while no session runs; refused") != std::string::npos;
  })) << sesd->log();
  EXPECT_EQ(windowsAsked(), 0u);
  ASSERT_EQ(kill(pidIn("runner.pid"), SIGKILL), 0);
  answer(next(SES_EVENT_LOGOFF_STARTING));
  answer(next(SES_EVENT_LOGOFF_DONE));
  EXPECT_EQ(told().kind, desktop::Kind::LoggedOff) << "and nothing about a window before it";
}

// Asked for while the session ran and answered by the runner only once the session ends, another
// window is as quiet: whatever the answer, the desktop hears the log-off and nothing before it.
TEST_F(SesdRunner, AnAnswerForAnotherWindowThatComesWhileTheSessionEndsStaysFromTheDesktop) {
  struct Case {
    const char* answer;
    const char* logged;
  };
  const Case cases[] = {
      {"late-started", "another command window came while the session ends; closed"},
      {"late-refused", "no other command window: the most windows"},
      {"late-failed", "no other command window: no pseudo-terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    heard.clear();
    ASSERT_NO_FATAL_FAILURE(start("run", c.answer));
    logOn();
    hearUntil(desktop::Kind::SessionOpened);
    askForWindow();
    ASSERT_TRUE(eventually([&] { return windowsAsked() == 1; }));
    ASSERT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_OK);
    // The runner's answer and its end come on one socket: the log-off's first event comes after
    // the service has taken the answer.
    answer(next(SES_EVENT_LOGOFF_STARTING));
    answer(next(SES_EVENT_LOGOFF_DONE));
    EXPECT_EQ(told().kind, desktop::Kind::LoggedOff) << "and nothing about a window before it";
    EXPECT_NE(sesd->log().find(c.logged), std::string::npos) << sesd->log();
    EXPECT_TRUE(std::filesystem::exists(at("end")));
  }
}

// A log-off or shutdown chosen with the session open: its first event comes only once the
// runner and every process of the session are gone; a log-off carries its starter, and the
// next logon is asked for afterwards.
TEST_F(SesdRunner, LogoffAndShutdownEventsWaitUntilTheSessionIsGone) {
  for (const ULONG number : {SES_EVENTNUM_LOGOFF, SES_EVENTNUM_SHUTDOWN}) {
    SCOPED_TRACE(number);
    start("run");
    logOn();
    const pid_t runner = pidIn("runner.pid");
    const pid_t child = pidIn("child.pid");
    ASSERT_TRUE(alive(child));
    ASSERT_EQ(startFromAnotherClient(number), SES_RC_OK);
    const SESEVENT starting = next(number == SES_EVENTNUM_LOGOFF ? SES_EVENT_LOGOFF_STARTING
                                                                 : SES_EVENT_SHUTDOWN_STARTING);
    EXPECT_FALSE(alive(runner)) << "the runner is gone before the first event";
    EXPECT_FALSE(alive(child)) << "and so is the session";
    EXPECT_TRUE(std::filesystem::exists(at("end"))) << "it was told to end the session";
    EXPECT_EQ(starting.ReqPID, static_cast<ULONG>(getpid()));
    answer(starting);
    answer(next(number == SES_EVENTNUM_LOGOFF ? SES_EVENT_LOGOFF_DONE : SES_EVENT_SHUTDOWN_DONE));
    if (number == SES_EVENTNUM_LOGOFF) next(SES_EVENT_LOGON_REQUEST);
  }
}

// Every other connection the service can hold leaves replies unread (a flood of busy clients).
// The desktop (this process, once it has greeted the service over the channel) still gets its
// log-off and its shutdown in: another client's connection is closed to make room.
TEST_F(SesdRunner, BusyClientsCannotLockOutTheDesktopsLogoffAndShutdown) {
  start("run");
  desktop::Message greeting;
  greeting.kind = desktop::Kind::Greeting;
  ASSERT_TRUE(desktop::send(desktopEnd.get(), greeting));
  logOn();
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  util::UniqueFd readyRead(ready[0]);
  const pid_t flooder = fork();
  if (flooder == 0) holdBusyConnections(sesd->socket(), 255, ready[1]);
  close(ready[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{flooder};
  pollfd p{readyRead.get(), POLLIN, 0};
  char one = 0;
  ASSERT_TRUE(poll(&p, 1, 60000) == 1 && read(readyRead.get(), &one, 1) == 1)
      << "the flood did not get ready";

  // How long each start took is recorded for the report, not judged: the guard bounds it.
  const auto timed = [&](ULONG number, const char* property) {
    const auto begin = std::chrono::steady_clock::now();
    const APIRET rc = startFromAnotherClient(number);
    RecordProperty(property, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - begin)
                                                  .count()));
    return rc;
  };
  EXPECT_EQ(timed(SES_EVENTNUM_LOGOFF, "logoff_start_ms"), SES_RC_OK) << sesd->log();
  answer(next(SES_EVENT_LOGOFF_STARTING));
  answer(next(SES_EVENT_LOGOFF_DONE));
  const SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
  EXPECT_EQ(timed(SES_EVENTNUM_SHUTDOWN, "shutdown_start_ms"), SES_RC_OK);
  answer(request, SES_STATUS_LOGON_REJECTED);  // the dialog goes: the system is going down
  answer(next(SES_EVENT_SHUTDOWN_STARTING));
  answer(next(SES_EVENT_SHUTDOWN_DONE));
  const std::string log = sesd->log();
  EXPECT_NE(log.find("to make room for the desktop"), std::string::npos) << log;
  EXPECT_NE(log.find("the desktop is pid " + std::to_string(getpid())), std::string::npos);
}

// The session ends without anyone asking (its shell exits, it cannot start, its runner is
// killed): the service logs off in its own name and the next logon is asked for.
TEST_F(SesdRunner, SessionEndingByItselfLogsOffInTheServicesName) {
  struct Case {
    const char* mode;
    bool killRunner;
    bool failed;
  };
  for (const Case& c :
       {Case{"exit", false, false}, Case{"fail", false, true}, Case{"run", true, false}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.killRunner ? ", runner killed" : ""));
    start(c.mode);
    logOn();
    pid_t child = -1;
    if (c.killRunner) {
      hearUntil(desktop::Kind::SessionOpened);
      child = pidIn("child.pid");
      ASSERT_TRUE(alive(child));
      ASSERT_EQ(kill(pidIn("runner.pid"), SIGKILL), 0);
    }
    const SESEVENT starting = next(SES_EVENT_LOGOFF_STARTING);
    EXPECT_EQ(starting.ReqPID, static_cast<ULONG>(sesd->pid()));
    if (c.killRunner) {
      EXPECT_FALSE(alive(child)) << "the service ended what it adopted";
    }
    EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START)
        << "the log-off is under way";
    answer(starting);
    answer(next(SES_EVENT_LOGOFF_DONE));
    SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
    // What the desktop heard, up to the next check.
    fillLogon(request, "anna", "wrong");
    ASSERT_EQ(daemon->returnEvent(request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
    hearUntil(desktop::Kind::Checking);
    if (heard.size() <= 2) hearUntil(desktop::Kind::Checking);
    using K = desktop::Kind;
    const std::vector<K> expected =
        c.failed
            ? std::vector<K>{K::LoggedOff, K::Checking, K::Notice, K::SessionFailed, K::Checking}
            : std::vector<K>{K::LoggedOff,     K::Checking,  K::Notice,
                             K::SessionOpened, K::LoggedOff, K::Checking};
    EXPECT_EQ(heard, expected) << "a failed start stays on the desktop until the next check";
    if (c.failed) {
      EXPECT_NE(sesd->log().find("could not start: the shell /nonexistent cannot be run"),
                std::string::npos)
          << sesd->log();
    }
  }
}

TEST_F(SesdRunner, LogoffWhileTheSessionStartsEndsItUnseen) {
  start("slow");
  logOn();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(at("opened")); }));
  ASSERT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_OK);
  std::ofstream(at("go")) << "";
  const pid_t child = pidIn("child.pid");
  answer(next(SES_EVENT_LOGOFF_STARTING));
  EXPECT_FALSE(alive(child));
  answer(next(SES_EVENT_LOGOFF_DONE));
  next(SES_EVENT_LOGON_REQUEST);
  hearUntil(desktop::Kind::LoggedOff);
  hearUntil(desktop::Kind::LoggedOff);
  EXPECT_EQ(heard, (std::vector<desktop::Kind>{desktop::Kind::LoggedOff, desktop::Kind::Checking,
                                               desktop::Kind::Notice, desktop::Kind::LoggedOff}))
      << "no command window for a session that ended while it started";
}

// SIGTERM with a session open: the runner is told to end it and the service waits for that; a
// runner that does not end is killed after a bound, with what it leaves. Either way nothing of
// the session outlives the service.
TEST_F(SesdRunner, SigtermEndsTheSessionFirst) {
  for (const char* mode : {"run", "deaf"}) {
    SCOPED_TRACE(mode);
    start(mode);
    logOn();
    hearUntil(desktop::Kind::SessionOpened);
    const pid_t runner = pidIn("runner.pid");
    const pid_t child = pidIn("child.pid");
    sesd->signal(SIGTERM);
    EXPECT_EQ(sesd->waitExit(30s), 0) << sesd->log();
    EXPECT_TRUE(std::filesystem::exists(at("end"))) << "the runner was told to end";
    EXPECT_FALSE(alive(runner));
    EXPECT_FALSE(alive(child));
  }
}

}  // namespace
}  // namespace sesd_test
