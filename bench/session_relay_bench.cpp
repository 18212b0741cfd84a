// The hop that velkora-session's terminal relay adds when velkora runs as the desktop user (the
// session started as root): a stand-in for velkora (relay_standin) on a bare pseudo-terminal, as
// velkora ran before, against the same stand-in started by the real velkora-session and relayed
// (over the terminal link, as velkora is).
//  - key echo: one byte written to the outer terminal until it comes back (median of 200);
//  - cat: the 20 MB text of the command window's benchmark written by the stand-in, until its
//    last byte has been read from the outer terminal.
// The relayed cases need root; run as another user they are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/log_text.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The stand-in, its text and (for the relayed case) a copy of velkora-session beside it, which
// takes velkora, sesd and ses-account from its own folder.
class Setup {
 public:
  Setup() {
    chmod(dir_.path().c_str(), 0711);
    fs::create_directories(bin_);
    chmod(bin_.c_str(), 0755);
    std::ofstream(bin_ / "text", std::ios::binary) << bench::logText();
    chmod((bin_ / "text").c_str(), 0644);
    const fs::path built = fs::path(VELKORA_SESSION_BINARY).parent_path();
    fs::copy_file(VELKORA_SESSION_BINARY, bin_ / "velkora-session");
    fs::create_symlink(built / "sesd", bin_ / "sesd");
    fs::create_symlink(built / "ses-account", bin_ / "ses-account");
    fs::create_symlink(RELAY_STANDIN_BINARY, bin_ / "velkora");
    const std::string add = (built / "ses-account").string() + " --file " + (dir_ / "accounts") +
                            " --stdin add bench >/dev/null";
    FILE* tool = popen(add.c_str(), "w");
    if (tool != nullptr) {
      fputs("Bench-Kennwort-1\n", tool);
      pclose(tool);
    }
    fs::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0711);
  }
  fs::path bin() const { return bin_; }
  std::string accounts() const { return dir_ / "accounts"; }
  std::string run() const { return dir_ / "run"; }

 private:
  testsupport::TempDir dir_{"velkora-relay-bench"};
  fs::path bin_ = fs::path(dir_.path()) / "bin";
};

const Setup& setup() {
  static const Setup instance;
  return instance;
}

// The stand-in running on the master `fd` of a terminal, directly or under velkora-session.
class Running {
 public:
  explicit Running(bool relayed) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      const std::string velkora = (setup().bin() / "velkora").string();
      const std::string session = (setup().bin() / "velkora-session").string();
      const std::string runtime = "XDG_RUNTIME_DIR=" + setup().run();
      char* env[] = {const_cast<char*>("TERM=xterm"), const_cast<char*>(runtime.c_str()),
                     const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      if (relayed) {
        const std::string accounts = setup().accounts();
        const std::string folder = setup().run() + "/velkora";
        execle(session.c_str(), session.c_str(), "--runtime-folder", folder.c_str(), "--accounts",
               accounts.c_str(), nullptr, env);
      } else {
        execle(velkora.c_str(), velkora.c_str(), nullptr, env);
      }
      _exit(127);
    }
    ok_ = readUntil("READY");
  }
  ~Running() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }
  bool ok() const { return ok_; }
  void send(char c) const { (void)!write(fd_, &c, 1); }
  // Reads until the output so far ends with `tail`.
  bool readUntil(const std::string& tail) const {
    std::string seen;
    char buffer[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return false;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.size() >= tail.size() &&
          seen.compare(seen.size() - tail.size(), tail.size(), tail) == 0)
        return true;
      if (seen.size() > 2 * tail.size()) seen.erase(0, seen.size() - tail.size());
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ok_ = false;
};

void KeyEcho(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  if (relayed && geteuid() != 0) return state.SkipWithError("the relay runs only as root");
  Running standIn(relayed);
  if (!standIn.ok()) return state.SkipWithError("the stand-in did not start");
  for (auto _ : state) {
    standIn.send('x');
    if (!standIn.readUntil("x")) return state.SkipWithError("no echo");
  }
}
BENCHMARK(KeyEcho)
    ->ArgName("relayed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void Cat(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  if (relayed && geteuid() != 0) return state.SkipWithError("the relay runs only as root");
  Running standIn(relayed);
  if (!standIn.ok()) return state.SkipWithError("the stand-in did not start");
  const std::string last = bench::logText().substr(bench::logText().size() - 64);
  for (auto _ : state) {
    standIn.send('\x01');
    if (!standIn.readUntil(last)) return state.SkipWithError("the text did not arrive");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench::logText().size()));
}
BENCHMARK(Cat)
    ->ArgName("relayed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
