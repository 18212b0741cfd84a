// The logon model's state machine. Every transition happens on a returned event, a start, a check
// result, an expired delay or a report of the runner; the model never waits itself.
#include "sesd/logon_model.h"

#include <string.h>

#include <algorithm>

#include "platform/cp437/cp437.h"
#include "sesd/log.h"

namespace sesd {
namespace {

constexpr unsigned kFirstDelay = 2;
constexpr unsigned kMaxDelay = 30;
// Per name, the delay doubles with each refusal of that name until its success. All names
// together: refusals within the window beyond a free allowance double it as well, so guessing
// many names (or pushing a name out of the bounded table) costs as much as guessing one. No
// success resets that count; only time does.
constexpr std::size_t kMaxNames = 256;
constexpr std::size_t kFreeRefusalsOfAll = 10;
constexpr std::chrono::minutes kWindowOfAll{10};
constexpr ULONG kMaxTextLength = 31;

// Converts a text field of the logon record (code page 437) to UTF-8. Refuses lengths beyond the
// field, embedded NULs and control characters, which the logon dialog cannot type.
bool fieldToUtf8(const CHAR* field, ULONG length, auth::Secret& out) {
  if (length == 0 || length > kMaxTextLength) return false;
  std::string scratch;  // short enough to stay inside the string object; wiped below
  bool ok = true;
  for (ULONG i = 0; i < length && ok; ++i) {
    const auto byte = static_cast<std::uint8_t>(field[i]);
    if (byte < 0x20 || byte == 0x7F) {
      ok = false;
      break;
    }
    scratch.clear();
    cp437::appendUtf8(scratch, cp437::toUnicode(byte));
    ok = out.append(scratch);
  }
  explicit_bzero(scratch.data(), scratch.size());
  if (!ok) out.wipe();
  return ok;
}

// The delay after a refusal that follows `earlier` counted ones.
unsigned doubled(std::size_t earlier) {
  unsigned delay = kFirstDelay;
  for (std::size_t i = 0; i < earlier && delay < kMaxDelay; ++i) delay *= 2;
  return std::min(delay, kMaxDelay);
}

}  // namespace

unsigned LogonModel::countRefusal(const std::string& name) {
  const auto now = host_.now();
  while (!recentRefusals_.empty() && now - recentRefusals_.front() >= kWindowOfAll)
    recentRefusals_.pop_front();
  const std::size_t ofAll = recentRefusals_.size();
  // Beyond the point where the delay is at its longest, the exact count no longer matters.
  if (recentRefusals_.size() >= kFreeRefusalsOfAll + 8) recentRefusals_.pop_front();
  recentRefusals_.push_back(now);

  auto entry = std::find_if(refusalsByName_.begin(), refusalsByName_.end(),
                            [&](const NameRefusals& r) { return r.name == name; });
  if (entry == refusalsByName_.end()) {
    if (refusalsByName_.size() >= kMaxNames) {
      entry = std::min_element(refusalsByName_.begin(), refusalsByName_.end(),
                               [](const NameRefusals& a, const NameRefusals& b) {
                                 return a.lastRefusal < b.lastRefusal;
                               });
      *entry = NameRefusals{name, 0, 0};
    } else {
      entry = refusalsByName_.insert(refusalsByName_.end(), NameRefusals{name, 0, 0});
    }
  }
  const unsigned delay =
      std::max(doubled(entry->count),
               ofAll >= kFreeRefusalsOfAll ? doubled(ofAll - kFreeRefusalsOfAll) : 0u);
  ++entry->count;
  entry->lastRefusal = ++refusalCounter_;
  return delay;
}

void LogonModel::begin() { askLogon(); }

void LogonModel::askLogon() {
  phase_ = LogonPhase::Asking;
  ++handle_;
  // Right after a session that could not start, the desktop goes on saying so.
  if (!sessionFailed_) host_.tellDesktop(DesktopStatus::LoggedOff, 0);
  sessionFailed_ = false;
  host_.deliver({SES_EVENT_LOGON_REQUEST, 0, pid_, tid_, handle_});
}

APIRET LogonModel::start(ULONG eventNumber, ULONG pid) {
  if (eventNumber != SES_EVENTNUM_LOGOFF && eventNumber != SES_EVENTNUM_SHUTDOWN)
    return SES_RC_NOT_SUPPORTED;
  if (shutdownRequested_ || sequence_ == Sequence::Ended) return SES_RC_NOTHING_TO_START;
  if (eventNumber == SES_EVENTNUM_LOGOFF) {
    if (!loggedOn_ || sequence_ != Sequence::None) return SES_RC_NOTHING_TO_START;
    host_.log("log-off of " + quoted(user_) + " started");
    beginLogoff(pid, 0);
    return SES_RC_OK;
  }
  shutdownRequested_ = true;
  shutdownPid_ = pid;
  host_.log("shutdown started");
  // A log-off under way finishes first; the shutdown follows it.
  if (sequence_ == Sequence::None) beginShutdown();
  return SES_RC_OK;
}

void LogonModel::beginLogoff(ULONG pid, ULONG tid) {
  sequence_ = Sequence::LogoffEnding;
  logoffPid_ = pid;
  logoffTid_ = tid;
  endSession();
  proceed();
}

// A runner still starting the session reads End once its start is over, and then ends it; its
// Started is not shown then.
void LogonModel::endSession() {
  if (runner_ == Runner::Held || runner_ == Runner::Starting || runner_ == Runner::Running) {
    runner_ = Runner::Ending;
    host_.endSession();
  }
}

void LogonModel::proceed() {
  if (runner_ != Runner::None) return;
  if (sequence_ == Sequence::LogoffEnding) {
    sequence_ = Sequence::LogoffStarting;
    host_.deliver({SES_EVENT_LOGOFF_STARTING, 0, logoffPid_, logoffTid_, handle_});
  } else if (sequence_ == Sequence::ShutdownEnding) {
    sequence_ = Sequence::ShutdownStarting;
    host_.deliver({SES_EVENT_SHUTDOWN_STARTING, 0, shutdownPid_, 0, loggedOn_ ? handle_ : 0});
  }
}

void LogonModel::logOffForTheSession() {
  if (sequence_ != Sequence::None || !loggedOn_) return;
  host_.log("log-off of " + quoted(user_) + " started by the service, since the session ended");
  beginLogoff(pid_, tid_);
}

void LogonModel::sessionStarted() {
  if (runner_ != Runner::Starting) return;
  runner_ = Runner::Running;
  host_.log("session of " + quoted(user_) + " started");
  host_.showSession(user_);
}

void LogonModel::sessionStartFailed(std::string_view why) {
  if (runner_ != Runner::Starting) return;
  runner_ = Runner::Ending;
  host_.log("session of " + quoted(user_) + " could not start: " + std::string(why));
  sessionFailed_ = true;
  host_.tellDesktop(DesktopStatus::SessionFailed, 0);
  host_.endSession();
  logOffForTheSession();
}

void LogonModel::sessionEndedByItself(std::string_view why) {
  if (runner_ != Runner::Running) return;  // ending already, for a log-off or shutdown
  runner_ = Runner::Ending;
  host_.log("session of " + quoted(user_) + " ended: " + std::string(why));
  logOffForTheSession();
}

void LogonModel::sessionClosed() {
  const Runner was = runner_;
  if (was == Runner::None) return;
  runner_ = Runner::None;
  if (was == Runner::Starting) {
    host_.log("the runner of " + quoted(user_) + " went away before the session started");
    sessionFailed_ = true;
    host_.tellDesktop(DesktopStatus::SessionFailed, 0);
  } else if (was != Runner::Ending) {
    host_.log("the runner of " + quoted(user_) + " went away; its session is over");
  }
  if (was != Runner::Ending) logOffForTheSession();
  proceed();
}

void LogonModel::beginShutdown() {
  if (phase_ != LogonPhase::None) {
    // Nobody is logged on: the logon that was being asked for will not happen.
    host_.withdraw(SES_EVENT_LOGON_REQUEST);
    host_.withdraw(SES_EVENT_LOGON_DONE);
    if (phase_ == LogonPhase::Delaying) host_.cancelDelay();
    phase_ = LogonPhase::None;
  }
  sequence_ = Sequence::ShutdownEnding;
  endSession();
  proceed();
}

void LogonModel::returned(const SESEVENT& event) {
  const ULONG userHandle = loggedOn_ ? handle_ : 0;
  switch (event.Event) {
    case SES_EVENT_LOGON_REQUEST:
      if (phase_ == LogonPhase::Asking && event.EventData.Logon.CUHandle == handle_)
        logonAnswered(event);
      break;
    case SES_EVENT_LOGON_DONE:
      if (phase_ != LogonPhase::Reporting || event.EventData.Logon.CUHandle != handle_) break;
      if (lastAccepted_) {
        phase_ = LogonPhase::None;
        if (runner_ == Runner::Held && sequence_ == Sequence::None) {
          runner_ = Runner::Starting;
          host_.openSession();
        }
      } else if (pendingDelay_ == 0) {
        askLogon();
      } else {
        phase_ = LogonPhase::Delaying;
        host_.log("next logon request in " + std::to_string(pendingDelay_) + " s");
        host_.tellDesktop(DesktopStatus::Refused, pendingDelay_);
        host_.armDelay(pendingDelay_);
      }
      break;
    case SES_EVENT_LOGOFF_STARTING:
      if (sequence_ != Sequence::LogoffStarting) break;
      sequence_ = Sequence::LogoffDone;
      host_.deliver({SES_EVENT_LOGOFF_DONE, 0, logoffPid_, logoffTid_, userHandle});
      break;
    case SES_EVENT_LOGOFF_DONE:
      if (sequence_ != Sequence::LogoffDone) break;
      sequence_ = Sequence::None;
      loggedOn_ = false;
      host_.log(quoted(user_) + " logged off");
      user_.clear();
      if (shutdownRequested_) {
        beginShutdown();
      } else {
        askLogon();
      }
      break;
    case SES_EVENT_SHUTDOWN_STARTING:
      if (sequence_ != Sequence::ShutdownStarting) break;
      sequence_ = Sequence::ShutdownDone;
      host_.deliver({SES_EVENT_SHUTDOWN_DONE, 0, shutdownPid_, 0, userHandle});
      break;
    case SES_EVENT_SHUTDOWN_DONE:
      if (sequence_ != Sequence::ShutdownDone) break;
      sequence_ = Sequence::Ended;
      loggedOn_ = false;
      host_.log("system ended");
      host_.systemEnded();
      break;
    default:
      break;
  }
}

void LogonModel::logonAnswered(const SESEVENT& event) {
  if (event.EventStatus != SES_STATUS_LOGON_ENTERED) {
    host_.log("logon dialog answered with an empty field; asking again");
    askLogon();
    return;
  }
  const SESLOGON& logon = event.EventData.Logon;
  auth::Secret user;
  auth::Secret password;
  if (!fieldToUtf8(logon.UserName, logon.UserNameLen, user) ||
      !fieldToUtf8(logon.UserToken, logon.UserTokenLen, password)) {
    user_.clear();
    host_.log("logon answer holds an unusable name or password");
    report(false);
    return;
  }
  user_ = std::string(user.view());
  phase_ = LogonPhase::Checking;
  host_.tellDesktop(DesktopStatus::Checking, 0);
  host_.startCheck(user, password);
}

void LogonModel::checkDone(bool accepted, bool counts) {
  if (phase_ != LogonPhase::Checking) return;  // a shutdown overtook the check
  report(accepted, counts);
}

void LogonModel::report(bool accepted, bool counts) {
  lastAccepted_ = accepted;
  phase_ = LogonPhase::Reporting;
  if (accepted) {
    std::erase_if(refusalsByName_, [&](const NameRefusals& r) { return r.name == user_; });
    loggedOn_ = true;
    runner_ = Runner::Held;
    host_.log(quoted(user_) + " logged on");
  } else {
    pendingDelay_ = counts ? countRefusal(user_) : 0;
  }
  host_.deliver(
      {SES_EVENT_LOGON_DONE,
       static_cast<ULONG>(accepted ? SES_STATUS_LOGON_ENTERED : SES_STATUS_LOGON_REJECTED), pid_,
       tid_, handle_});
}

void LogonModel::windowWanted() {
  if (!sessionRunning()) {
    host_.log("another command window was asked for while no session runs; refused");
    return;
  }
  host_.openWindow();
}

void LogonModel::delayExpired() {
  if (phase_ == LogonPhase::Delaying) askLogon();
}

}  // namespace sesd
