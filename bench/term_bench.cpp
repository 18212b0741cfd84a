// What the terminal display costs, measured on the real velkora in a pseudo-terminal against a
// scripted SES service that asks for a logon:
//  - bytes written to the terminal for one keystroke in the password field of the logon dialog
//    (budget: at most 64), both typing and erasing one character and typing a whole 31-character
//    password, where the field starts to scroll;
//  - time from starting velkora to the logon dialog on the terminal;
//  - CPU time used by velkora (all its threads, from /proc/<pid>/task/*/schedstat) and bytes
//    written while the dialog sits idle for 10 seconds (budget: none measurable, 0 bytes), and
//    velkora's resident memory then (budget: 4 MiB), and how much of it is anonymous memory and
//    how much mapped files.
// The byte and CPU figures are counters; the timings printed beside them mean nothing, except
// for the start-up benchmark, whose time is the figure.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/key_bytes.h"
#include "ses/ses.h"
#include "tests/support/scripted_ses_server.h"

namespace {

using namespace std::chrono_literals;

// velkora on a pseudo-terminal of 80x24, with a logon request waiting for it.
class Velkora {
 public:
  Velkora() {
    SESEVENT logon{};
    logon.DaemonID = 7;
    logon.EventID = 1;
    logon.Event = 0x20000004;
    ses_.queueEvent(logon);
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      ::setenv("LANG", "C.UTF-8", 1);
      ::execl(VELKORA_BINARY, "velkora", nullptr);
      ::_exit(127);
    }
  }
  ~Velkora() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      readQuiet(100);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool ok() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }

  // Reads until `text` has come (guarded against hangs), then until the terminal is quiet.
  bool waitFor(const std::string& text, int quietMs = 100) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      readSome(seen, 50);
    }
    if (quietMs > 0) readQuiet(quietMs);
    return seen.find(text) != std::string::npos;
  }
  void type(const std::string& bytes) {
    [[maybe_unused]] const ssize_t n = ::write(master_, bytes.data(), bytes.size());
  }
  // What arrives until nothing has come for `quietMs`.
  std::string readText(int quietMs) {
    std::string out;
    while (readSome(out, quietMs)) {
    }
    return out;
  }
  std::size_t readQuiet(int quietMs) { return readText(quietMs).size(); }

  // Resident memory, in KiB: all of it (VmRSS), or the part of one kind (RssAnon: heap, stacks;
  // RssFile: mapped executable, libraries and locale data).
  double residentKiB(const std::string& key = "VmRSS") const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    }
    return 0;
  }

  // CPU time of all velkora's threads so far, in nanoseconds.
  std::uint64_t cpuNanoseconds() const {
    std::uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
      std::uint64_t onCpu = 0;
      if (stat >> onCpu) total += onCpu;
    }
    ::closedir(dir);
    return total;
  }

 private:
  bool readSome(std::string& out, int waitMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  sestest::ScriptedSesServer ses_;
  int master_ = -1;
  pid_t pid_ = -1;
};

// The password field has the focus once the dialog is up and Tab was pressed.
bool openPasswordField(Velkora& velkora, benchmark::State& state) {
  if (!velkora.ok() || !velkora.waitFor("SES-Anmeldedialog")) {
    state.SkipWithError("the logon dialog did not appear");
    return false;
  }
  velkora.type("\t");
  velkora.readQuiet(100);
  return true;
}

// One character typed and erased again, per iteration: two keystrokes.
void PasswordKeystroke(benchmark::State& state) {
  Velkora velkora;
  if (!openPasswordField(velkora, state)) return;
  bench::KeyBytes tally;
  for (auto _ : state) {
    for (const char* key : {"x", "\x7f"}) {
      velkora.type(key);
      const std::string out = velkora.readText(30);
      if (key[0] == 'x' && out.find('*') == std::string::npos) {
        state.SkipWithError("the keystroke did not reach the password field");
        return;
      }
      tally.add(out.size());
    }
  }
  tally.report(state, "keystroke");
}
BENCHMARK(PasswordKeystroke)->Iterations(20)->Unit(benchmark::kMillisecond);

// A whole password of 31 characters (the field holds 31), so the field also scrolls.
void PasswordOf31Characters(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Velkora velkora;
    if (!openPasswordField(velkora, state)) return;
    state.ResumeTiming();
    bench::KeyBytes tally;
    for (int i = 0; i < 31; ++i) {
      velkora.type(std::string(1, static_cast<char>('a' + i % 26)));
      tally.add(velkora.readQuiet(30));
    }
    tally.report(state, "keystroke");
  }
}
BENCHMARK(PasswordOf31Characters)->Iterations(1)->Unit(benchmark::kMillisecond);

// From starting velkora to the logon dialog on the terminal, with the logon request already
// waiting in the service (budget: well under 50 ms).
void StartupToLogonDialog(benchmark::State& state) {
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    Velkora velkora;
    if (!velkora.ok() || !velkora.waitFor("SES-Anmeldedialog", 0)) {
      state.SkipWithError("the logon dialog did not appear");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}
BENCHMARK(StartupToLogonDialog)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The logon dialog shown and nobody typing, for 10 seconds.
void IdleLogonDialog(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Velkora velkora;
    if (!velkora.ok() || !velkora.waitFor("SES-Anmeldedialog")) {
      state.SkipWithError("the logon dialog did not appear");
      return;
    }
    velkora.readQuiet(500);  // let start-up settle
    state.ResumeTiming();
    const std::uint64_t before = velkora.cpuNanoseconds();
    // Shows that the clock reads at all: what start-up and the first picture took.
    state.counters["startup_cpu_ms"] = static_cast<double>(before) / 1e6;
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::size_t bytes = 0;
    while (std::chrono::steady_clock::now() < end) bytes += velkora.readQuiet(100);
    const std::uint64_t after = velkora.cpuNanoseconds();
    state.counters["idle_cpu_ms"] = static_cast<double>(after - before) / 1e6;
    state.counters["idle_bytes_written"] = static_cast<double>(bytes);
    state.counters["resident_KiB"] = velkora.residentKiB();
    state.counters["resident_anon_KiB"] = velkora.residentKiB("RssAnon");
    state.counters["resident_file_KiB"] = velkora.residentKiB("RssFile");
  }
}
BENCHMARK(IdleLogonDialog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
