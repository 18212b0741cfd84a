// The one logon session the service models, as a state machine without I/O: logged off (ask for
// a logon, check it, report it, wait the failure delay), logged on, log-off and shutdown
// sequences, the end of the system, and the refusals that set the failure delay. The server
// (server.cpp) feeds it starts, returned events, check results and expired delays, and carries out
// what it asks through SessionHost.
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

class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual void deliver(const Notice& notice) = 0;
  // Drops notices with `code` that no daemon has received yet.
  virtual void withdraw(ULONG code) = 0;
  // Has the authority check them away from the service (a logon worker); the result comes back
  // through checkDone.
  virtual void startCheck(const auth::Secret& user, const auth::Secret& password) = 0;
  // The logged-on user's logon has ended (log-off or shutdown): what the check left for it goes.
  virtual void sessionEnded() = 0;
  virtual void armDelay(unsigned seconds) = 0;
  virtual void cancelDelay() = 0;
  virtual void systemEnded() = 0;
  virtual void log(std::string_view line) = 0;
  // The clock the failure delay's memory of refusals runs on; tests replace it.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }
};

class SessionModel {
 public:
  SessionModel(SessionHost& host, ULONG ownPid, ULONG ownTid)
      : host_(host), pid_(ownPid), tid_(ownTid) {}

  // Begins logged off: asks for the first logon.
  void begin();

  // A start request from process `pid`: SES_RC_OK when accepted (its notices follow), 0x8ACD when
  // it is under way or has nothing to do, 0x8B05 for a number that cannot be started.
  APIRET start(ULONG eventNumber, ULONG pid);

  // A daemon handed back an event of the session (all fields already checked by the server).
  void returned(const SESEVENT& event);

  // The authority's verdict on the credentials given to startCheck.
  void checkDone(bool accepted);

  void delayExpired();

  bool ended() const { return sequence_ == Sequence::Ended; }
  bool loggedOn() const { return loggedOn_; }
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
  enum class Sequence { None, LogoffStarting, LogoffDone, ShutdownStarting, ShutdownDone, Ended };

  void askLogon();
  void beginShutdown();
  void logonAnswered(const SESEVENT& event);
  void report(bool accepted);
  // Counts a refusal of `name` and gives the delay before the next logon request, in seconds.
  unsigned countRefusal(const std::string& name);

  SessionHost& host_;
  ULONG pid_;
  ULONG tid_;
  LogonPhase phase_ = LogonPhase::None;
  Sequence sequence_ = Sequence::None;
  bool loggedOn_ = false;
  bool lastAccepted_ = false;
  bool shutdownRequested_ = false;
  ULONG shutdownPid_ = 0;
  ULONG logoffPid_ = 0;
  unsigned pendingDelay_ = 0;
  std::vector<NameRefusals> refusalsByName_;
  std::uint64_t refusalCounter_ = 0;
  std::deque<std::chrono::steady_clock::time_point> recentRefusals_;  // of all names together
  ULONG handle_ = 0;  // the current logon attempt's CUHandle
  std::string user_;  // the name being checked or logged on, UTF-8, for the log
};

}  // namespace sesd
