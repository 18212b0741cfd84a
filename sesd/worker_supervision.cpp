// Worker supervision. One packet per wake-up from the worker, as for the clients; its time limit
// and the bounded wait at stop are timers in the event loop, and SIGCHLD arrives as a signalfd.
#include "sesd/worker_supervision.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "logon_worker/login_records.h"

namespace sesd {
namespace {

// However an authority behaves, a logon is decided within this time.
constexpr time_t kWorkerSeconds = 30;
// Told to stop with a session open, the service gives the runner this long to end it (its own
// grace for the session's processes is shorter), then kills it and what it leaves.
constexpr time_t kStopSeconds = 5;

void arm(int timer, time_t seconds) {
  itimerspec when{};
  when.it_value.tv_sec = seconds;
  timerfd_settime(timer, 0, &when, nullptr);
}

void drain(int timer) {
  std::uint64_t expirations = 0;
  (void)read(timer, &expirations, sizeof expirations);
}

}  // namespace

WorkerSupervision::~WorkerSupervision() {
  if (worker_ && !checking_) {
    worker_->kill();
    closeRecordsLeft();
  }
  worker_.reset();
  leaving_.clear();
  endLeftovers({}, true);
}

bool WorkerSupervision::open() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  children_.reset(signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
  workerTimer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  promptTimer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  stopTimer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  desktop_.listen(*this);
  return children_ && workerTimer_ && promptTimer_ && stopTimer_ &&
         loop_.watch(promptTimer_.get(), Tag::PromptTimer, EPOLLIN) &&
         loop_.watch(stopTimer_.get(), Tag::StopTimer, EPOLLIN) &&
         loop_.watch(children_.get(), Tag::Children, EPOLLIN) &&
         loop_.watch(workerTimer_.get(), Tag::WorkerTimer, EPOLLIN);
}

void WorkerSupervision::startCheck(const auth::Secret& user, const auth::Secret& password) {
  retireWorker();
  std::string error;
  worker_ = WorkerProcess::start(program_, user, password, error);
  if (worker_ && !loop_.watch(worker_->socket(), Tag::Worker, EPOLLIN)) {
    error = std::string("cannot watch the logon worker: ") + strerror(errno);
    worker_.reset();
  }
  if (!worker_) {
    // Out of descriptors or processes: nothing was checked, so it is no refusal to count.
    finishCheck({auth::Outcome::TemporaryFailure, error, {}}, false);
    return;
  }
  checking_ = true;
  arm(workerTimer_.get(), kWorkerSeconds);
}

void WorkerSupervision::openSession() {
  if (worker_ && !worker_->order(ses::worker::Kind::Open))
    log(std::string("cannot tell the runner to start the session: ") + strerror(errno));
  // A runner that cannot hear it has gone, which its socket shows.
}

void WorkerSupervision::endSession() {
  if (worker_) (void)worker_->order(ses::worker::Kind::End);
}

void WorkerSupervision::openWindow() {
  if (worker_ && !checking_ && !worker_->order(ses::worker::Kind::More))
    log(std::string("cannot ask the runner for another command window: ") + strerror(errno));
}

// A session still running ends the way a log-off ends it, within a bound; a second signal does
// not wait for it.
bool WorkerSupervision::endSessionBeforeStop() {
  if (!worker_ || checking_ || stopAfterSession_) return false;
  stopAfterSession_ = true;
  log("ending the session of " + quoted(model_.user()) + " first");
  (void)worker_->order(ses::worker::Kind::End);
  arm(stopTimer_.get(), kStopSeconds);
  return true;
}

void WorkerSupervision::onStopTimeout() {
  drain(stopTimer_.get());
  // The destructor kills the runner and ends whatever of the session it leaves.
  log("the session did not end within " + std::to_string(kStopSeconds) + " s; ending it");
  stopDue_ = true;
}

// Notes may come at any time (PAM's messages come during the check); the answer only while
// checking; the session's reports only after it.
void WorkerSupervision::onWorker() {
  if (!worker_) return;
  using What = WorkerProcess::Heard::What;
  WorkerProcess::Heard heard = worker_->hear();
  const bool notes = heard.what == What::Report && (heard.report.kind == ses::worker::Kind::Note ||
                                                    heard.report.kind == ses::worker::Kind::Notice);
  if (checking_) {
    if (heard.what == What::Answer) {
      finishCheck(heard.answer);
    } else if (heard.what == What::Prompt && !promptOut_) {
      onPrompt(heard.prompt);
    } else if (notes) {
      onReport(heard.report);
    } else if (heard.what == What::Closed) {
      finishCheck(
          {auth::Outcome::TemporaryFailure, "the logon worker ended without an answer", {}});
    } else if (heard.what != What::Nothing) {
      finishCheck({auth::Outcome::TemporaryFailure,
                   "the logon worker gave an answer that does not decode",
                   {}});
    }
    return;
  }
  switch (heard.what) {
    case What::Nothing:
      return;
    case What::Report:
      onReport(heard.report);
      break;
    case What::Answer:
    case What::Prompt:
    case What::Malformed:
      log("the runner of " + quoted(model_.user()) + " sent a message out of place; ignored");
      break;
    case What::Closed:
      closeSessionIfGone();
      break;
  }
  registry_.pump();
}

void WorkerSupervision::onPrompt(const ses::worker::Prompt& prompt) {
  log(quoted(model_.user()) + " is asked: " + prompt.text);
  if (!desktop_.ask(prompt.hidden, prompt.text)) {
    log("no desktop to ask; the prompt is not answered");
    (void)worker_->answerPrompt(false, {});
    return;
  }
  // The person's time is not the modules': the worker's limit waits until the answer is back.
  promptOut_ = true;
  timerfd_gettime(workerTimer_.get(), &workerTimeLeft_);
  const itimerspec off{};
  timerfd_settime(workerTimer_.get(), 0, &off, nullptr);
  arm(promptTimer_.get(), program_.promptSeconds);
}

void WorkerSupervision::endPrompt() {
  promptOut_ = false;
  const itimerspec off{};
  timerfd_settime(promptTimer_.get(), 0, &off, nullptr);
  // A limit that ran out just as the prompt went out still fires.
  if (workerTimeLeft_.it_value.tv_sec == 0 && workerTimeLeft_.it_value.tv_nsec == 0)
    workerTimeLeft_.it_value.tv_nsec = 1;
  timerfd_settime(workerTimer_.get(), 0, &workerTimeLeft_, nullptr);
}

void WorkerSupervision::onPromptEnd(End end, const auth::AnswerSecret& answer) {
  if (!promptOut_ || !worker_ || !checking_) return;  // late, or nothing was asked
  endPrompt();
  if (end == End::DesktopGone) log("the desktop went away while a prompt was open");
  if (end == End::Cancelled) log(quoted(model_.user()) + " cancelled the prompt");
  // The worker refuses a prompt left unanswered; its own limit bounds how long that takes.
  if (!worker_->answerPrompt(end == End::Given, answer))
    log(std::string("cannot pass the answer to the logon worker: ") + strerror(errno));
}

void WorkerSupervision::onPromptTimeout() {
  drain(promptTimer_.get());
  if (!promptOut_ || !worker_ || !checking_) return;
  promptOut_ = false;
  worker_->kill();
  finishCheck({auth::Outcome::Refused,
               "no answer to the prompt within " + std::to_string(program_.promptSeconds) + " s",
               {}});
}

void WorkerSupervision::onReport(ses::worker::Report& report) {
  using Kind = ses::worker::Kind;
  switch (report.kind) {
    case Kind::Note:
      log(quoted(model_.user()) + ": " + report.text);
      return;
    case Kind::Notice:
      log(quoted(model_.user()) + ": " + report.text);
      // What a module says to the person (a password about to expire) is shown to them too.
      desktop_.tellNotice(report.text);
      return;
    case Kind::Started:
      if (!report.text.empty()) recordedLines_.push_back(report.text);
      desktop_.holdPty(std::move(report.pty));
      model_.sessionStarted();
      desktop_.sessionShown();
      return;
    case Kind::StartFailed:
      model_.sessionStartFailed(report.text);
      return;
    case Kind::Ended:
      model_.sessionEndedByItself(report.text);
      return;
    case Kind::MoreStarted:
    case Kind::MoreRefused:
    case Kind::MoreFailed:
    case Kind::WindowEnded:
      onMoreReport(report);
      return;
    case Kind::Check:
    case Kind::Answer:
    case Kind::Open:
    case Kind::End:
    case Kind::Prompt:
    case Kind::PromptAnswer:
    case Kind::More:
      return;  // no report: decodeReport never yields them
  }
}

// The answers to More, and the end of one window's shell while the session goes on.
void WorkerSupervision::onMoreReport(ses::worker::Report& report) {
  using Kind = ses::worker::Kind;
  const std::string who = quoted(model_.user());
  switch (report.kind) {
    case Kind::MoreStarted:
      if (!report.text.empty()) recordedLines_.push_back(report.text);
      // A window that comes while the session ends would only close again.
      if (!model_.sessionRunning()) {
        log(who + ": another command window came while the session ends; closed");
        return;
      }
      log(who + ": another command window opened");
      desktop_.showWindow(model_.user(), std::move(report.pty));
      return;
    case Kind::MoreRefused:
    case Kind::MoreFailed:
      log(who + ": no other command window: " + report.text);
      // Once the session ends, its end is all the desktop hears.
      if (model_.sessionRunning())
        desktop_.tellWindowRefused(report.kind == Kind::MoreRefused ? ses::worker::kMaxWindows : 0);
      return;
    case Kind::WindowEnded:
      std::erase(recordedLines_, report.text);
      log(who + ": a command window's shell ended");
      return;
    default:
      return;
  }
}

void WorkerSupervision::closeSessionIfGone() {
  if (!worker_ || checking_ || !worker_->gone()) return;
  log("the runner of " + quoted(model_.user()) + " ended (" + worker_->howItEnded() + ")");
  closeRecordsLeft();
  worker_.reset();
  desktop_.dropPty();
  // A runner that was killed leaves the session's processes to the service, its subreaper.
  std::vector<pid_t> others;
  for (const auto& w : leaving_) others.push_back(w->pid());
  endLeftovers(others, true);
  if (stopAfterSession_) {
    stopDue_ = true;
    return;
  }
  model_.sessionClosed();
  registry_.pump();
}

void WorkerSupervision::closeRecordsLeft() {
  const std::vector<std::string> lines = std::exchange(recordedLines_, {});
  if (!worker_ || worker_->exitedByItself()) return;
  for (const std::string& line : lines) {
    worker::LoginRecords(program_.utmp, program_.wtmp).closeLeft(line);
    log("closed the login records of " + line + " that the runner left open");
  }
}

void WorkerSupervision::onWorkerTimeout() {
  drain(workerTimer_.get());
  if (!worker_ || !checking_ || promptOut_) return;
  worker_->kill();
  finishCheck({auth::Outcome::TemporaryFailure,
               "no answer within " + std::to_string(kWorkerSeconds) + " s; the check was ended",
               {}});
}

void WorkerSupervision::onChildren() {
  signalfd_siginfo info{};
  while (read(children_.get(), &info, sizeof info) == sizeof info) {
  }
  std::erase_if(leaving_, [](const std::unique_ptr<WorkerProcess>& w) { return w->reap(); });
  // A checking worker's end shows on its socket; a runner's once its socket has closed as well.
  if (worker_ && !checking_ && worker_->reap()) closeSessionIfGone();
  std::vector<pid_t> workers;
  if (worker_) workers.push_back(worker_->pid());
  for (const auto& w : leaving_) workers.push_back(w->pid());
  endLeftovers(workers, false);
}

void WorkerSupervision::finishCheck(const ses::worker::Answer& answer, bool counts) {
  checking_ = false;
  promptOut_ = false;
  const itimerspec off{};
  timerfd_settime(workerTimer_.get(), 0, &off, nullptr);
  timerfd_settime(promptTimer_.get(), 0, &off, nullptr);
  std::string line =
      "logon of " + quoted(model_.user()) + ": " + std::string(auth::outcomeName(answer.outcome));
  if (!answer.why.empty()) line += " (" + answer.why + ")";
  log(line);
  const bool accepted = answer.outcome == auth::Outcome::Accepted;
  // A reason that gives nothing away reaches the person's status line before the refusal.
  if (!accepted) desktop_.tellNotice(answer.shown);
  model_.checkDone(accepted, counts);
  // An accepted worker stays for as long as the logon lasts: it runs the person's session.
  if (!accepted || !model_.loggedOn() || !worker_) retireWorker();
  registry_.pump();
}

void WorkerSupervision::retireWorker() {
  if (!worker_) return;
  if (checking_) worker_->kill();
  checking_ = false;
  worker_->release();
  if (!worker_->reap()) leaving_.push_back(std::move(worker_));
  worker_.reset();
}

}  // namespace sesd
