// The supervision of logon workers and session runners: starts a worker for each logon the
// model wants checked, holds it to its time limit, takes its answer, keeps an accepted one as the
// person's session runner and passes on what it reports (the session started, failed or ended;
// another command window opened, refused or ended; notes for the log; notices for the person),
// relays the prompts of a check to the person at the desktop and their answers back (the worker's
// time limit paused meanwhile, the person's own limit running instead), reaps every worker and ends
// what a killed one leaves behind (the service is a subreaper), and closes the login records a
// killed runner left open. Owned by the Server, which hands it the wake-ups of its socket and
// timers and SIGCHLD.
#pragma once

#include <sys/timerfd.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/secret.h"
#include "platform/ses/worker_protocol.h"
#include "platform/util/unique_fd.h"
#include "sesd/daemon_registry.h"
#include "sesd/desktop_link.h"
#include "sesd/event_loop.h"
#include "sesd/log.h"
#include "sesd/logon_model.h"
#include "sesd/worker_process.h"

namespace sesd {

class WorkerSupervision final : public PromptListener {
 public:
  WorkerSupervision(EventLoop& loop, Log& log, LogonModel& model, DaemonRegistry& registry,
                    DesktopLink& desktop, WorkerProgram program)
      : loop_(loop),
        log_(log),
        model_(model),
        registry_(registry),
        desktop_(desktop),
        program_(std::move(program)) {}
  // Kills and reaps every worker and runner, then whatever they leave behind.
  ~WorkerSupervision() override;
  WorkerSupervision(const WorkerSupervision&) = delete;
  WorkerSupervision& operator=(const WorkerSupervision&) = delete;

  // Blocks SIGCHLD (before the first worker starts, so none of their ends is missed), makes the
  // service a subreaper and watches its timers. False with errno set if any of it failed.
  bool open();
  const WorkerProgram& program() const { return program_; }

  // What the model asks for (LogonHost).
  void startCheck(const auth::Secret& user, const auth::Secret& password);
  void openSession();
  void endSession();
  void openWindow();

  // The service was told to stop. True when a running session must end first (asked now, within
  // a bound); false when the service may stop at once.
  bool endSessionBeforeStop();
  // The session has ended, or its bound is over, after endSessionBeforeStop: the service stops.
  bool stopDue() const { return stopDue_; }

  // Wake-ups (Tag::Worker, Tag::WorkerTimer, Tag::PromptTimer, Tag::StopTimer, Tag::Children).
  void onWorker();
  void onWorkerTimeout();
  void onPromptTimeout();
  void onStopTimeout();
  void onChildren();

  // The person answered, cancelled, or the desktop went away (DesktopLink).
  void onPromptEnd(End end, const auth::AnswerSecret& answer) override;

 private:
  void onPrompt(const ses::worker::Prompt& prompt);
  // Stops the person's clock and gives the worker the rest of its own.
  void endPrompt();
  void onReport(ses::worker::Report& report);
  void finishCheck(const ses::worker::Answer& answer, bool counts = true);
  void retireWorker();
  // Once the runner's socket has closed and its process is reaped: ends what it left behind
  // and tells the model.
  void closeSessionIfGone();
  // Closes the login records a runner opened, unless it ended by itself and closed them.
  void closeRecordsLeft();
  void onMoreReport(ses::worker::Report& report);
  void log(std::string_view line) { log_.write(line); }

  EventLoop& loop_;
  Log& log_;
  LogonModel& model_;
  DaemonRegistry& registry_;
  DesktopLink& desktop_;
  WorkerProgram program_;
  util::UniqueFd children_;  // SIGCHLD
  util::UniqueFd workerTimer_;
  util::UniqueFd promptTimer_;
  itimerspec workerTimeLeft_{};  // the worker's own time, kept while a prompt is out
  bool promptOut_ = false;
  util::UniqueFd stopTimer_;  // the bounded wait for a session to end when the service must stop
  // The lines of the running session's login records that are open (one per command window).
  std::vector<std::string> recordedLines_;
  std::unique_ptr<WorkerProcess> worker_;  // checking, or holding an accepted logon
  bool checking_ = false;
  std::vector<std::unique_ptr<WorkerProcess>> leaving_;  // told to go, not reaped yet
  bool stopAfterSession_ = false;  // a signal came while a session runs: it ends first
  bool stopDue_ = false;
};

}  // namespace sesd
