// The command window's budgets, all in one run:
//  - `cat` of a 20 MB text file through the command window (a real pty, the desktop shell's
//    reading and terminal model, and the desktop composed at every redraw, as the display does),
//    against libvterm parsing the same bytes alone, with tmux (a server and a client attached on
//    a terminal of the same size, whose output is read and dropped) doing the same beside them.
//    Budget: at most 1.5 times libvterm's own time; the desktop is composed at most 50 times a
//    second while the text flows.
//  - on the real velkora in a pseudo-terminal, with a session's command window open: bytes
//    written to the terminal per character typed into the window and echoed by the session's
//    pty (budget: at most 64), and CPU time, bytes written and resident memory while the session
//    is quiet for 10 seconds (budget: none measurable, 0 bytes, 6 MiB).
// The times of the first three are the figures; the others report counters.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/key_bytes.h"
#include "bench/log_text.h"
#include "platform/cp437/cp437.h"
#include "platform/pm/headless.h"
#include "platform/pmwin.h"
#include "platform/ses/desktop_channel.h"
#include "platform/shell/desktop_shell.h"
#include "tests/support/scripted_ses_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The command window's terminal on an 80 by 24 desktop.
constexpr int kCols = 78;
constexpr int kRows = 18;
constexpr std::string_view kEndMark = "END-OF-THE-TEXT";

// The text with a last line that says it was all shown, in a file of the benchmark's folder.
const std::string& textFile() {
  static testsupport::TempDir dir;
  static const std::string path = [] {
    const std::string file = dir.path() + "/log.txt";
    std::ofstream out(file, std::ios::binary);
    out << bench::logText() << "\r\n" << kEndMark << "\r\n";
    return file;
  }();
  return path;
}

std::string fileBytes() {
  std::ifstream in(textFile(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bench::kTextSize));
}

void drainQuietly(int fd, std::atomic<bool>& stop) {
  char buffer[65536];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (read(fd, buffer, sizeof buffer) <= 0) return;
  }
}

void BM_LibvtermAlone(benchmark::State& state) {
  const std::string text = fileBytes();
  // What cat through a pty hands on per read.
  constexpr std::size_t kRead = 4096;
  for (auto _ : state) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (std::size_t at = 0; at < text.size(); at += kRead)
      vterm_input_write(vt, text.data() + at, std::min(kRead, text.size() - at));
    vterm_screen_flush_damage(screen);
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    benchmark::DoNotOptimize(pos);
    vterm_free(vt);
  }
  setBytes(state);
}
BENCHMARK(BM_LibvtermAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The desktop shell of this process on the headless desktop, with a socket pair as the service.
struct Desktop {
  Desktop() {
    pm::headless();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    service.reset(pair[0]);
    shell = std::make_unique<shell::DesktopShell>(util::UniqueFd(pair[1]));
  }
  util::UniqueFd service;
  std::unique_ptr<shell::DesktopShell> shell;
};

bool activeTitleIs(const std::string& title) {
  const HWND active = WinQueryActiveWindow(HWND_DESKTOP);
  char text[128] = {};
  return active != NULLHANDLE && WinQueryWindowText(active, sizeof text, text) > 0 && text == title;
}

void BM_CommandWindowCat(benchmark::State& state) {
  static Desktop desktop;
  const std::string& file = textFile();
  std::size_t composed = 0;  // pictures of the desktop while the text flowed
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int master = -1, terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("no pty");
      return;
    }
    termios modes{};
    tcgetattr(terminal, &modes);
    cfmakeraw(&modes);  // the bytes as they are in the file
    tcsetattr(terminal, TCSANOW, &modes);
    ses::desktop::Message opened;
    opened.kind = ses::desktop::Kind::SessionOpened;
    opened.user = "bench";
    opened.pty = util::UniqueFd(master);
    ses::desktop::send(desktop.service.get(), opened);
    opened.pty.reset();
    if (!pm::headless().waitUntil([] { return activeTitleIs("Befehlszeile - bench"); })) {
      state.SkipWithError("the command window did not open");
      return;
    }
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return;
    const pid_t cat = fork();
    if (cat == 0) {
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(126);
      dup2(terminal, STDOUT_FILENO);
      execlp("cat", "cat", file.c_str(), nullptr);
      _exit(127);
    }
    close(go[0]);
    state.ResumeTiming();

    [[maybe_unused]] const ssize_t n = write(go[1], "g", 1);
    const auto begin = std::chrono::steady_clock::now();
    // Each change of the desktop composes it, as the display does when told of new output.
    const bool shown = pm::headless().waitUntil(
        [&] {
          ++composed;
          return pm::headless().text().find(kEndMark) != std::string::npos;
        },
        300s);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    state.PauseTiming();
    close(go[1]);
    waitpid(cat, nullptr, 0);
    close(terminal);  // the session ends: its window closes
    pm::headless().waitUntil([] { return !activeTitleIs("Befehlszeile - bench"); });
    if (!shown) {
      state.SkipWithError("the end of the text never showed");
      return;
    }
    state.ResumeTiming();
  }
  setBytes(state);
  state.counters["pictures_per_second"] = static_cast<double>(composed) / seconds;
}
BENCHMARK(BM_CommandWindowCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::string tmux(const std::string& socket, const std::string& args) {
  const std::string command = "tmux -S " + socket + " -f /dev/null " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

void BM_TmuxCat(benchmark::State& state) {
  const std::string& file = textFile();
  testsupport::TempDir dir;
  const std::string socket = dir.path() + "/tmux";
  for (auto _ : state) {
    state.PauseTiming();
    tmux(socket, "new-session -d -x " + std::to_string(kCols) + " -y " + std::to_string(kRows) +
                     " \"stty raw; tmux -S " + socket + " wait go; cat " + file + "; tmux -S " +
                     socket + " wait -S done; sleep 600\" \\; set -g status off");
    // A client attached on a terminal of the same size, whose output is read and dropped.
    winsize ws{};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    int master = -1;
    const pid_t client = forkpty(&master, nullptr, nullptr, &ws);
    if (client == 0) {
      setenv("TERM", "xterm-256color", 1);
      execlp("tmux", "tmux", "-S", socket.c_str(), "-f", "/dev/null", "attach", nullptr);
      _exit(127);
    }
    std::atomic<bool> stop{false};
    std::thread drain(drainQuietly, master, std::ref(stop));
    while (tmux(socket, "list-clients").empty()) std::this_thread::sleep_for(10ms);
    state.ResumeTiming();

    tmux(socket, "wait -S go");
    tmux(socket, "wait done");

    state.PauseTiming();
    tmux(socket, "kill-server");
    stop = true;
    drain.join();
    kill(client, SIGTERM);
    waitpid(client, nullptr, 0);
    close(master);
    state.ResumeTiming();
  }
  setBytes(state);
}
BENCHMARK(BM_TmuxCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// velkora on a pseudo-terminal of 80x24 with a desktop channel, and a session's pty whose
// terminal side this benchmark holds, echoing what is typed as a shell's line editing does.
class VelkoraWithSession {
 public:
  VelkoraWithSession() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    service_.reset(pair[0]);
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      const int channel = dup(pair[1]);  // without close-on-exec
      setenv("VELKORA_DESKTOP_FD", std::to_string(channel).c_str(), 1);
      setenv("TERM", "xterm-256color", 1);
      setenv("LANG", "C.UTF-8", 1);
      execl(VELKORA_BINARY, "velkora", nullptr);
      _exit(127);
    }
    close(pair[1]);
    int sessionMaster = -1, sessionTerminal = -1;
    if (openpty(&sessionMaster, &sessionTerminal, nullptr, nullptr, nullptr) != 0) return;
    sessionTerminal_.reset(sessionTerminal);
    termios modes{};
    tcgetattr(sessionTerminal, &modes);
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON);  // keys readable at once, still echoed
    tcsetattr(sessionTerminal, TCSANOW, &modes);
    ses::desktop::Message opened;
    opened.kind = ses::desktop::Kind::SessionOpened;
    opened.user = "bench";
    opened.pty = util::UniqueFd(sessionMaster);
    ok_ = ses::desktop::send(service_.get(), opened);
  }
  ~VelkoraWithSession() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      readText(100);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return ok_ && pid_ > 0 && master_ >= 0; }

  bool waitFor(const std::string& text) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
      readSome(seen, 50);
    readText(200);
    return seen.find(text) != std::string::npos;
  }
  void type(const std::string& bytes) {
    [[maybe_unused]] const ssize_t n = write(master_, bytes.data(), bytes.size());
  }
  std::string readText(int quietMs) {
    std::string out;
    while (readSome(out, quietMs)) {
    }
    return out;
  }
  // What the session's program has read of the keys.
  std::string sessionInput() {
    std::string out;
    char buffer[256];
    pollfd p{sessionTerminal_.get(), POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(sessionTerminal_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  double residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
  }
  std::uint64_t cpuNanoseconds() const {
    std::uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
      std::uint64_t onCpu = 0;
      if (stat >> onCpu) total += onCpu;
    }
    closedir(dir);
    return total;
  }

 private:
  bool readSome(std::string& out, int waitMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) return false;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  sestest::ScriptedSesServer ses_;
  util::UniqueFd service_;
  util::UniqueFd sessionTerminal_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// One character typed into the command window and echoed by the session's pty, per iteration.
void EchoedCharacter(benchmark::State& state) {
  VelkoraWithSession velkora;
  if (!velkora.ok() || !velkora.waitFor("Befehlszeile - bench")) {
    state.SkipWithError("the command window did not appear");
    return;
  }
  bench::KeyBytes tally;
  for (auto _ : state) {
    const char ch = static_cast<char>('a' + tally.keys % 26);
    velkora.type(std::string(1, ch));
    const std::string out = velkora.readText(50);
    if (out.find(ch) == std::string::npos) {
      state.SkipWithError("the character was not echoed");
      return;
    }
    tally.add(out.size());
  }
  if (velkora.sessionInput().empty()) state.SkipWithError("no key reached the session");
  tally.report(state, "echoed_character");
}
BENCHMARK(EchoedCharacter)->Iterations(40)->Unit(benchmark::kMillisecond);

// The session open and quiet for 10 seconds.
void IdleSession(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    VelkoraWithSession velkora;
    if (!velkora.ok() || !velkora.waitFor("Befehlszeile - bench")) {
      state.SkipWithError("the command window did not appear");
      return;
    }
    velkora.readText(500);
    state.ResumeTiming();
    const std::uint64_t before = velkora.cpuNanoseconds();
    state.counters["startup_cpu_ms"] = static_cast<double>(before) / 1e6;
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::size_t bytes = 0;
    while (std::chrono::steady_clock::now() < end) bytes += velkora.readText(100).size();
    const std::uint64_t after = velkora.cpuNanoseconds();
    state.counters["idle_cpu_ms"] = static_cast<double>(after - before) / 1e6;
    state.counters["idle_bytes_written"] = static_cast<double>(bytes);
    state.counters["resident_KiB"] = velkora.residentKiB();
  }
}
BENCHMARK(IdleSession)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
