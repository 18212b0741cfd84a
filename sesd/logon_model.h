// The logon model: the service's state of the one logon session it serves, as a state machine
// without I/O: logged off (ask for
// a logon, check it, report it, wait the failure delay), logged on with the person's session
// (opened by the accepted logon's runner once the logon is reported, ended before any log-off or
// shutdown event is delivered), log-off and shutdown sequences, the end of the system, and the
// refusals that set the failure delay. The service feeds it starts and returned events
// (connections.cpp), check results and what the session runner reports (worker_supervision.cpp)
// and expired delays (server.cpp); the Server carries out what it asks through LogonHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "auth/secret.h"
#include "ses/ses.h"

namespace sesd {

// An event the model wants delivered to the daemon registered for its number.
struct Notice {
  ULONG code = 0;
  ULONG status = 0;
  ULONG reqPid = 0;
  ULONG reqTid = 0;
  ULONG userHandle = 0;  // Logon.CUHandle of a logon event, SCH.CUH of the others
};

// What the desktop shell is told about the logon (the session itself it learns from showSession).
enum class DesktopStatus { LoggedOff, Checking, Refused, SessionFailed };

class LogonHost {
 public:
  virtual ~LogonHost() = default;
  virtual void deliver(const Notice& notice) = 0;
  // Drops notices with `code` that no daemon has received yet.
  virtual void withdraw(ULONG code) = 0;
  // Has the authority check them away from the service (a logon worker); the result comes back
  // through checkDone.
  virtual void startCheck(const auth::Secret& user, const auth::Secret& password) = 0;
  // The accepted logon has been reported: its runner starts the session now. It answers through
  // sessionStarted or sessionStartFailed, and sessionClosed once it is gone.
  virtual void openSession() = 0;
  // The runner ends the session (or, if none was opened, just exits); sessionClosed follows.
  virtual void endSession() = 0;
  // The runner opens another command window of the running session.
  virtual void openWindow() = 0;
  // The started session goes to the desktop: its command window, for the logged-on user.
  virtual void showSession(std::string_view user) = 0;
  virtual void tellDesktop(DesktopStatus status, unsigned delaySeconds) = 0;
  virtual void armDelay(unsigned seconds) = 0;
  virtual void cancelDelay() = 0;
  virtual void systemEnded() = 0;
  virtual void log(std::string_view line) = 0;
  // The clock the failure delay's memory of refusals runs on; tests replace it.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }
};

class LogonModel {
 public:
  LogonModel(LogonHost& host, ULONG ownPid, ULONG ownTid)
      : host_(host), pid_(ownPid), tid_(ownTid) {}

  // Begins logged off: asks for the first logon.
  void begin();

  // A start request from process `pid`: SES_RC_OK when accepted (its notices follow), 0x8ACD when
  // it is under way or has nothing to do, 0x8B05 for a number that cannot be started.
  APIRET start(ULONG eventNumber, ULONG pid);

  // A daemon handed back an event of the session (all fields already checked by the server).
  void returned(const SESEVENT& event);

  // The authority's verdict on the credentials given to startCheck. A logon that could not be
  // checked at all (no worker could be started) was no guess: `counts` false, it adds nothing to
  // the failure delay and the next logon is asked for at once.
  void checkDone(bool accepted, bool counts = true);

  void delayExpired();

  // The desktop asked for another command window: passed to the runner while the session runs;
  // refused quietly (the log says so) when none runs or it is ending.
  void windowWanted();

  // What the session's runner reports: its session runs; it could not start (`why` for the log);
  // its shell ended by itself and the runner is ending the rest; the runner is gone (its socket
  // closed and the process reaped, whether it finished or was killed).
  void sessionStarted();
  void sessionStartFailed(std::string_view why);
  void sessionEndedByItself(std::string_view why);
  void sessionClosed();

  bool ended() const { return sequence_ == Sequence::Ended; }
  bool loggedOn() const { return loggedOn_; }
  // The session runs and nothing is ending it.
  bool sessionRunning() const {
    return runner_ == Runner::Running && sequence_ == Sequence::None && !shutdownRequested_;
  }
  // The user of the logon being checked, or logged on (UTF-8), for the log.
  const std::string& user() const { return user_; }
  // How many user names have refusals counted (bounded, so guessing names cannot grow it).
  std::size_t namesCounted() const { return refusalsByName_.size(); }

 private:
  struct NameRefusals {
    std::string name;
    unsigned count = 0;
    std::uint64_t lastRefusal = 0;  // order of refusals, to drop the oldest name when full
  };

  enum class LogonPhase { None, Asking, Checking, Reporting, Delaying };
  // The *Ending steps wait for the session to close before the sequence's first event.
  enum class Sequence {
    None,
    LogoffEnding,
    LogoffStarting,
    LogoffDone,
    ShutdownEnding,
    ShutdownStarting,
    ShutdownDone,
    Ended
  };
  // The accepted logon's runner: holding the logon until it is reported, starting the session,
  // running it, ending it; None once it is gone.
  enum class Runner { None, Held, Starting, Running, Ending };

  void askLogon();
  void beginLogoff(ULONG pid, ULONG tid);
  void beginShutdown();
  // Asks the runner to end the session (or to exit, if it opened none).
  void endSession();
  // Delivers the first event of a log-off or shutdown once no session is left.
  void proceed();
  // The session ended without a log-off or shutdown asking for it: the service logs off itself.
  void logOffForTheSession();
  void logonAnswered(const SESEVENT& event);
  void report(bool accepted, bool counts = true);
  // Counts a refusal of `name` and gives the delay before the next logon request, in seconds.
  unsigned countRefusal(const std::string& name);

  LogonHost& host_;
  ULONG pid_;
  ULONG tid_;
  LogonPhase phase_ = LogonPhase::None;
  Sequence sequence_ = Sequence::None;
  bool loggedOn_ = false;
  bool lastAccepted_ = false;
  bool shutdownRequested_ = false;
  ULONG shutdownPid_ = 0;
  ULONG logoffPid_ = 0;
  ULONG logoffTid_ = 0;
  Runner runner_ = Runner::None;
  bool sessionFailed_ = false;  // the desktop keeps saying so until the next logon is checked
  unsigned pendingDelay_ = 0;
  std::vector<NameRefusals> refusalsByName_;
  std::uint64_t refusalCounter_ = 0;
  std::deque<std::chrono::steady_clock::time_point> recentRefusals_;  // of all names together
  ULONG handle_ = 0;  // the current logon attempt's CUHandle
  std::string user_;  // the name being checked or logged on, UTF-8, for the log
};

}  // namespace sesd
