// The command window as a person meets it: velkora-session typed into a shell of an outer terminal
// (a tmux server with one client attached at 120x40 on a pty of this benchmark, whose output is
// read and dropped), logged on through the dialog, a login shell in the command window. Beside it,
// in other windows of the same outer terminal, tmux attached with a shell in its pane, and a plain
// shell of the outer terminal; a shell on a bare pty drained by this benchmark is the floor.
//  - Cat: `time cat` of a 20 MB text (plain lines, or lines with SGR colours), timed by the shell
//    that runs it, in alternating rounds; counters give each path's median and the ratios
//    velkora/tmux and velkora/bare, and the CPU that each path's own processes spent.
//  - KeyEcho: one key written to the outermost pty until its echo comes back (median of 100 for
//    each path), keys 30 ms apart or typed quickly (5 ms after the last echo), and the bytes
//    velkora wrote per echoed key.
//  - Idle: the quiet session for 10 s: CPU and bytes written by velkora.
//  - Scrollback: velkora's resident memory with 10,000 full lines of scrollback.
// Budgets: cat at most tmux's time, key echo no slower than tmux's, nothing written and no CPU
// while quiet, at most 8 MiB resident with the scrollback full.
// As root the logon is a temporary Unix account of the account file (removed at the end, also
// when the benchmark dies); otherwise a personal session, which opens this user's own shell.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/key_bytes.h"
#include "bench/log_text.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_account.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 120;
constexpr int kRows = 40;
constexpr const char* kPassword = "Bench-Kennwort-7";
constexpr std::size_t kScrollbackLines = 10000;

// Lines of 60 wide CJK characters (120 columns), each with `marks` combining marks (a cell keeps
// four): the densest text a person meets, for the scrollback's memory.
std::string wideText(int marks) {
  const auto utf8 = [](std::string& out, char32_t ch) {
    if (ch < 0x800) {
      out += static_cast<char>(0xC0 | (ch >> 6));
    } else {
      out += static_cast<char>(0xE0 | (ch >> 12));
      out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (ch & 0x3F));
  };
  std::string out;
  for (std::size_t i = 0; i < kScrollbackLines + 100; ++i) {
    for (std::size_t col = 0; col < kCols / 2; ++col) {
      utf8(out, static_cast<char32_t>(0x4E00 + (i * 61 + col) % 20000));
      for (int m = 0; m < marks; ++m)
        utf8(out, static_cast<char32_t>(0x0300 + (i + col + static_cast<std::size_t>(m)) % 0x30));
    }
    out += '\n';
  }
  return out;
}

// The text as a file holds it: lines ending in LF, cut at a line's end near 20 MB.
std::string plainText() {
  std::string out;
  out.reserve(bench::kTextSize);
  for (char c : bench::logText())
    if (c != '\r') out += c;
  out.resize(out.rfind('\n') + 1);
  return out;
}

// The same lines with every third word coloured: 16 colours, 256 colours, bold, reset after each.
std::string colouredText() {
  static const char* const pens[] = {"\033[31m",    "\033[1;32m",     "\033[38;5;208m",
                                     "\033[34;47m", "\033[38;5;33m",  "\033[1;35m",
                                     "\033[36m",    "\033[48;5;236m", "\033[4;33m"};
  const std::string plain = plainText();
  std::string out;
  out.reserve(bench::kTextSize + 4096);
  std::size_t word = 0;
  for (std::size_t at = 0; at < plain.size() && out.size() < bench::kTextSize;) {
    const std::size_t end = plain.find_first_of(" \n", at);
    if (++word % 3 == 0) {
      out += pens[word % std::size(pens)];
      out.append(plain, at, end - at);
      out += "\033[0m";
    } else {
      out.append(plain, at, end - at);
    }
    out += plain[end];
    at = end + 1;
  }
  out.resize(out.rfind('\n') + 1);
  return out;
}

// CPU time spent so far by a process and its threads, from /proc/PID/task/*/schedstat.
double cpuMs(pid_t pid) {
  if (pid <= 0) return 0;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t onCpu = 0;
    if (stat >> onCpu) total += onCpu;
  }
  return static_cast<double>(total) / 1e6;
}

// A value of /proc/PID/FILE given as "KEY: value"; nullopt where it cannot be read (the io file
// of a non-dumpable process of another user).
std::optional<double> procValue(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  return std::nullopt;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Ends what the benchmark made once it is gone, however it went (even SIGKILL): a child in a
// session of its own that waits for the end of a pipe, then kills both tmux servers and every
// process of the temporary account, and removes the account and the folder. The benchmark does
// the same itself on a normal end; doing it twice is harmless.
class Guardian {
 public:
  Guardian(const std::vector<std::string>& tmuxSockets, const std::string& account, uid_t uid,
           const std::string& folder) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      signal(SIGINT, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
      close(ends[1]);
      char byte;
      while (read(ends[0], &byte, 1) > 0) {
      }
      for (const std::string& socket : tmuxSockets)
        testsupport::run({"tmux", "-S", socket, "kill-server"}, {}, true);
      if (!account.empty()) {
        for (int round = 0; round < 50; ++round) {
          bool any = false;
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            struct stat st {};
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
            kill(std::stoi(name), SIGKILL);
            any = true;
          }
          if (!any) break;
          std::this_thread::sleep_for(100ms);
        }
        testsupport::run({"userdel", "--remove", account}, {}, true);
      }
      std::error_code ec;
      fs::remove_all(folder, ec);
      _exit(0);
    }
    close(ends[0]);
    pid_ = pid;
    end_ = ends[1];
  }
  ~Guardian() {
    if (pid_ <= 0) return;
    close(end_);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
};

// A terminal this benchmark holds the master of; reads its output and drops it, counting.
class Pty {
 public:
  // Runs argv (with `env` added) on a new pty of 120x40.
  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    winsize ws{};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0) {
      kill(pid_, SIGHUP);
      while (pump(100)) {
      }
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return pid_ > 0 && master_ >= 0; }
  int fd() const { return master_; }
  void write(const std::string& bytes) const {
    (void)!::write(master_, bytes.data(), bytes.size());
  }
  // Reads what came within `waitMs`; false on nothing (or the end).
  bool pump(int waitMs, std::string* into = nullptr) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) return false;
    char buffer[65536];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    bytes += static_cast<std::size_t>(n);
    if (into != nullptr) into->append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Waits until nothing has come for `quietMs` (at most 30 s).
  void settle(int quietMs) {
    const auto end = Clock::now() + 30s;
    while (pump(quietMs) && Clock::now() < end) {
    }
  }

  std::size_t bytes = 0;

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

// What bash's `time` reports, in seconds.
struct Timed {
  double realS = 0, userS = 0, sysS = 0;
};

// Everything the benchmark runs, made once: the folder with the texts, the account, the outer
// terminal with its three windows, velkora logged on and tmux attached.
class World {
 public:
  World() { start(); }

  ~World() {
    client_.reset();
    testsupport::run({"tmux", "-S", innerSocket_, "kill-server"}, {}, true);
    tmux({"kill-server"});
    // velkora-session ends the session once its terminal is gone; wait for the person's processes.
    for (int i = 0; i < 100 && account_ && !account_->processes().empty(); ++i)
      std::this_thread::sleep_for(100ms);
    account_.reset();
    guardian_.reset();
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string mode() const { return account_ ? "root: temporary Unix account" : "personal"; }
  std::string file(const std::string& name) const { return dir_ / name; }
  pid_t velkora() const { return velkora_; }
  pid_t session() const { return session_; }
  pid_t innerServer() const { return innerServer_; }
  pid_t innerClient() const { return innerClient_; }
  pid_t outerServer() { return std::stoi("0" + trim(tmux({"display-message", "-p", "#{pid}"}))); }
  Pty& client() { return *client_; }

 private:
  void start() {
    chmod(dir_.path().c_str(), 0711);
    write("plain.txt", plainText());
    write("sgr.txt", colouredText());
    write("wide.txt", wideText(1));
    write("marks.txt", wideText(4));
    fifo_ = dir_ / "result";
    mkfifo(fifo_.c_str(), 0666);
    chmod(fifo_.c_str(), 0666);
    fs::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0711);
    outerSocket_ = dir_ / "outer";
    innerSocket_ = dir_ / "inner";
    const fs::path bin = fs::path(VELKORA_SESSION_BINARY).parent_path();
    if (geteuid() == 0) {
      account_ = std::make_unique<testsupport::UnixAccount>("vkb");
      if (!account_->ok()) return fail("useradd failed");
      person_ = account_->name();
    } else {
      person_ = "bench";
    }
    guardian_.emplace(std::vector<std::string>{outerSocket_, innerSocket_}, person_,
                      account_ ? account_->uid() : static_cast<uid_t>(-1), dir_.path());
    if (testsupport::run({(bin / "ses-account").string(), "--file", dir_ / "accounts", "--stdin",
                          "add", person_},
                         std::string(kPassword) + "\n", true)
            .exitCode != 0)
      return fail("ses-account add failed");

    std::ofstream(dir_ / "tmux.conf") << "set -g status off\nset -s escape-time 0\n"
                                         "set -g default-terminal tmux-256color\n";
    const std::string shellEnv = "exec env PATH=" + bin.string() +
                                 ":/usr/bin:/bin LC_ALL=C.UTF-8 " +
                                 "HISTFILE= PS1='outer$ ' bash --norc --noprofile";
    tmux({"new-session", "-d", "-x", std::to_string(kCols), "-y", std::to_string(kRows), "-n",
          "velkora", shellEnv});
    tmux({"new-window", "-d", "-n", "tmux", shellEnv});
    tmux({"new-window", "-d", "-n", "outer", shellEnv});
    client_.emplace(
        std::vector<std::string>{"tmux", "-S", outerSocket_, "-f", dir_ / "tmux.conf", "attach"},
        std::vector<std::string>{"TERM=xterm-256color", "LC_ALL=C.UTF-8"});
    if (!client_->ok()) return fail("no outer terminal");
    for (const char* window : {"velkora", "tmux", "outer"})
      if (!waitScreen(window, [](const std::string& s) { return has(s, "outer$"); }))
        return fail("the outer terminal's shell did not start");

    // tmux as people use it: its own defaults, a shell in its pane.
    select("tmux");
    // Nested in the outer tmux, as velkora is; the typed line does not hold the prompt.
    type("tmux", "env -u TMUX tmux -S " + innerSocket_ + " -f /dev/null new-session " +
                     "\"HISTFILE= PS1='anc''hor$ ' bash --norc --noprofile\"");
    if (!waitScreen("tmux", [](const std::string& s) { return has(s, "anchor$"); }))
      return fail("tmux did not start in the outer terminal");
    innerServer_ = std::stoi(
        "0" + trim(testsupport::run({"tmux", "-S", innerSocket_, "display-message", "-p", "#{pid}"},
                                    {}, true)
                       .out));
    innerClient_ = std::stoi("0" + trim(testsupport::run({"tmux", "-S", innerSocket_,
                                                          "list-clients", "-F", "#{client_pid}"},
                                                         {}, true)
                                            .out));
    if (innerServer_ <= 0 || innerClient_ <= 0) return fail("tmux's server or client not found");

    select("velkora");
    type("velkora", "velkora-session --runtime-folder " + (dir_ / "run/velkora") + " --accounts " +
                        (dir_ / "accounts"));
    if (!waitScreen("velkora", [](const std::string& s) { return has(s, "Benutzername:"); }))
      return fail("the logon dialog did not show");
    tmux({"send-keys", "-t", ":velkora", "-l", person_});
    tmux({"send-keys", "-t", ":velkora", "Tab"});
    tmux({"send-keys", "-t", ":velkora", "-l", kPassword});
    tmux({"send-keys", "-t", ":velkora", "Enter"});
    if (!waitScreen("velkora", [&](const std::string& s) {
          return has(s, "Befehlszeile - " + person_) && has(s, "Angemeldet: " + person_);
        }))
      return fail("the command window did not open");
    type("velkora", "PS1='v''k$ '");  // the typed line does not hold the prompt
    if (!waitScreen("velkora", [](const std::string& s) { return has(s, "vk$ "); }))
      return fail("the command window's shell did not answer");
    findVelkora();
    if (velkora_ <= 0) return fail("velkora-session or velkora not found");
    client_->settle(300);
    ok_ = true;
  }

 public:
  // Shows `window` ("velkora", "tmux" or "outer") in the outer terminal and lets it draw.
  void select(const std::string& window) {
    tmux({"select-window", "-t", ":" + window});
    client_->settle(150);
  }
  void type(const std::string& window, const std::string& line) {
    tmux({"send-keys", "-t", ":" + window, "-l", line});
    tmux({"send-keys", "-t", ":" + window, "Enter"});
  }
  std::string screen(const std::string& window) {
    return tmux({"capture-pane", "-p", "-t", ":" + window});
  }
  // Drains the outer terminal and looks at the window's screen until `ready` holds (30 s at most).
  bool waitScreen(const std::string& window, const std::function<bool(const std::string&)>& ready,
                  std::chrono::seconds timeout = 30s) {
    const auto end = Clock::now() + timeout;
    for (;;) {
      if (ready(screen(window))) return true;
      if (Clock::now() >= end) return false;
      const auto next = Clock::now() + 50ms;
      while (Clock::now() < next && client_ && client_->pump(20)) {
      }
    }
  }

  // Runs `command` under bash's `time` in the shell of the window (or of `bare`), draining the
  // outer terminal meanwhile; the figures come back through the FIFO.
  std::optional<Timed> timed(const std::string& window, const std::string& command,
                             Pty* bare = nullptr) {
    const int result = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (result < 0) return std::nullopt;
    const std::string line = "TIMEFORMAT='%R %U %S'; { time " + command + "; } 2>" + fifo_;
    if (bare != nullptr)
      bare->write(line + "\n");
    else
      type(window, line);
    Pty& drained = bare != nullptr ? *bare : *client_;
    std::string figures;
    const auto end = Clock::now() + 600s;
    bool done = false;
    while (!done && Clock::now() < end) {
      pollfd p[2] = {{drained.fd(), POLLIN, 0}, {result, POLLIN, 0}};
      if (poll(p, 2, 1000) <= 0) continue;
      if (p[0].revents & POLLIN) drained.pump(0);
      if (p[1].revents & (POLLIN | POLLHUP)) {
        char buffer[256];
        const ssize_t n = read(result, buffer, sizeof buffer);
        if (n > 0)
          figures.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
          done = true;
      }
    }
    close(result);
    Timed t;
    std::istringstream in(figures);
    if (!done || !(in >> t.realS >> t.userS >> t.sysS)) return std::nullopt;
    return t;
  }

 private:
  static bool has(const std::string& s, const std::string& what) {
    return s.find(what) != std::string::npos;
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    chmod((dir_ / name).c_str(), 0644);
  }
  void fail(const std::string& why) { error_ = why + "\n" + screen("velkora"); }
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", outerSocket_, "-f", dir_ / "tmux.conf"});
    return testsupport::run(args, {}, true).out;
  }
  void findVelkora() {
    const pid_t shell =
        std::stoi("0" + trim(tmux({"display-message", "-p", "-t", ":velkora", "#{pane_pid}"})));
    for (pid_t child : testsupport::childrenOf(shell))
      if (testsupport::commandOf(child) == "velkora-session") session_ = child;
    if (session_ <= 0) return;
    for (pid_t child : testsupport::childrenOf(session_))
      if (testsupport::commandOf(child) == "velkora") velkora_ = child;
  }

  testsupport::TempDir dir_{"velkora-cw-bench"};
  std::string fifo_, outerSocket_, innerSocket_;
  std::unique_ptr<testsupport::UnixAccount> account_;
  std::optional<Guardian> guardian_;
  std::string person_;
  std::optional<Pty> client_;
  pid_t velkora_ = -1, session_ = -1, innerServer_ = -1, innerClient_ = -1;
  bool ok_ = false;
  std::string error_;
};

World& world() {
  static World instance;
  return instance;
}

bool ready(benchmark::State& state) {
  if (world().ok()) {
    state.SetLabel(world().mode());
    return true;
  }
  state.SkipWithError(world().error().c_str());
  return false;
}

// A shell on a bare pty of this benchmark: the floor.
std::unique_ptr<Pty> bareShell() {
  auto bare = std::make_unique<Pty>(
      std::vector<std::string>{"bash", "--norc", "--noprofile"},
      std::vector<std::string>{"PS1=bare$ ", "HISTFILE=", "TERM=xterm-256color", "LC_ALL=C.UTF-8"});
  std::string seen;
  const auto end = Clock::now() + 10s;
  while (seen.find("bare$ ") == std::string::npos && Clock::now() < end) bare->pump(100, &seen);
  return bare;
}

// The CPU of each path's own processes: velkora and its relay; tmux's server and client.
struct PathCpu {
  double velkora = 0, relay = 0, tmuxServer = 0, tmuxClient = 0, outer = 0;
  static PathCpu now() {
    World& w = world();
    return {cpuMs(w.velkora()), cpuMs(w.session()), cpuMs(w.innerServer()), cpuMs(w.innerClient()),
            cpuMs(w.outerServer())};
  }
};

// `time cat` of the text: velkora, tmux, the outer terminal alone and a bare pty, in rounds whose
// order alternates. The iteration's time is velkora's.
void Cat(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  const std::string file = w.file(state.range(0) != 0 ? "sgr.txt" : "plain.txt");
  const std::string command = "cat " + file;
  std::map<std::string, std::vector<double>> real, cpu;
  auto bare = bareShell();
  int round = 0;
  for (auto _ : state) {
    std::vector<std::string> order = {"velkora", "tmux", "outer", "bare"};
    if (round++ % 2) std::reverse(order.begin(), order.end());
    for (const std::string& path : order) {
      if (path != "bare") w.select(path);
      const PathCpu before = PathCpu::now();
      const auto t = path == "bare" ? w.timed("", command, bare.get()) : w.timed(path, command);
      const PathCpu after = PathCpu::now();
      if (!t) return state.SkipWithError(("no figures from " + path).c_str());
      real[path].push_back(t->realS * 1e3);
      cpu[path].push_back((t->userS + t->sysS) * 1e3);
      if (path == "velkora") {
        state.SetIterationTime(t->realS);
        cpu["velkora_process"].push_back(after.velkora - before.velkora);
        cpu["relay_process"].push_back(after.relay - before.relay);
        cpu["outer_tmux_for_velkora"].push_back(after.outer - before.outer);
      } else if (path == "tmux") {
        cpu["tmux_server"].push_back(after.tmuxServer - before.tmuxServer);
        cpu["tmux_client"].push_back(after.tmuxClient - before.tmuxClient);
        cpu["outer_tmux_for_tmux"].push_back(after.outer - before.outer);
      }
      if (path != "bare") w.client().settle(300);
    }
  }
  for (const auto& [path, values] : real) state.counters[path + "_ms"] = median(values);
  // cat's own CPU (user and system) on each path: its writes' share of the pty's work.
  for (const char* path : {"velkora", "tmux", "outer", "bare"})
    state.counters[std::string(path) + "_cat_cpu_ms"] = median(cpu[path]);
  state.counters["velkora_cpu_ms"] = median(cpu["velkora_process"]);
  state.counters["relay_cpu_ms"] = median(cpu["relay_process"]);
  state.counters["tmux_server_cpu_ms"] = median(cpu["tmux_server"]);
  state.counters["tmux_client_cpu_ms"] = median(cpu["tmux_client"]);
  state.counters["outer_cpu_velkora_ms"] = median(cpu["outer_tmux_for_velkora"]);
  state.counters["outer_cpu_tmux_ms"] = median(cpu["outer_tmux_for_tmux"]);
  state.counters["velkora_per_tmux"] = median(real["velkora"]) / median(real["tmux"]);
  state.counters["velkora_per_bare"] = median(real["velkora"]) / median(real["bare"]);
  // The whole path's CPU beside cat's: velkora, its relay and the outer terminal's share, against
  // tmux's server and client and the outer terminal's share.
  const double velkoraPath = median(cpu["velkora_process"]) + median(cpu["relay_process"]) +
                             median(cpu["outer_tmux_for_velkora"]);
  const double tmuxPath =
      median(cpu["tmux_server"]) + median(cpu["tmux_client"]) + median(cpu["outer_tmux_for_tmux"]);
  state.counters["velkora_path_cpu_ms"] = velkoraPath;
  state.counters["tmux_path_cpu_ms"] = tmuxPath;
  state.counters["path_cpu_velkora_per_tmux"] = velkoraPath / tmuxPath;
  state.counters["velkora_resident_after_KiB"] =
      procValue(w.velkora(), "status", "VmRSS").value_or(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(file)));
}

// One key written to the outermost pty until it comes back; blocks of ten keys alternate between
// the paths. The next key follows once nothing more came for the argument's milliseconds: 30, a
// key at a time; 5, a quick typist's next key. The iteration's time is velkora's median.
void KeyEcho(benchmark::State& state) {
  if (!ready(state)) return;
  const int pauseMs = static_cast<int>(state.range(0));
  World& w = world();
  auto bare = bareShell();
  std::map<std::string, std::vector<double>> echo;
  bench::KeyBytes written;
  const pid_t velkora = w.velkora();
  auto measure = [&](Pty& pty, const std::string& path) -> bool {
    for (int key = 0; key < 10; ++key) {
      const auto wrote = procValue(velkora, "io", "wchar");
      const auto start = Clock::now();
      pty.write("x");
      std::string seen;
      while (seen.find('x') == std::string::npos)
        if (!pty.pump(5000, &seen)) return false;
      echo[path].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      pty.settle(pauseMs);
      if (path == "velkora" && wrote) {
        const auto now = procValue(velkora, "io", "wchar");
        if (now) written.add(static_cast<std::size_t>(*now - *wrote));
      }
    }
    pty.write("\x15");  // Ctrl+U: the line empty again
    pty.settle(100);
    return true;
  };
  for (auto _ : state) {
    // Many short blocks: the other load on the machine comes and goes, and should fall on every
    // path alike.
    for (int block = 0; block < 10; ++block) {
      for (const std::string path : {"velkora", "tmux", "outer", "bare"}) {
        if (path != "bare") w.select(path);
        if (!measure(path == "bare" ? *bare : w.client(), path))
          return state.SkipWithError(("no echo from " + path).c_str());
      }
    }
    state.SetIterationTime(median(echo["velkora"]) / 1e6);
  }
  for (const auto& [path, values] : echo) state.counters[path + "_echo_us"] = median(values);
  state.counters["velkora_per_tmux"] = median(echo["velkora"]) / median(echo["tmux"]);
  // Everything velkora wrote (its terminal, the key to the session, its own wake-ups), only
  // readable as root.
  if (written.keys > 0) written.report(state, "echoed_key_all_writes");
}

// The session quiet for 10 s: velkora's CPU and the bytes it wrote (as root: all its writes; the
// outer terminal's bytes in any case).
void Idle(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  w.select("velkora");
  w.client().settle(500);
  for (auto _ : state) {
    const double cpu = cpuMs(w.velkora()), relay = cpuMs(w.session());
    const auto wrote = procValue(w.velkora(), "io", "wchar");
    const std::size_t outer = w.client().bytes;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end)
      w.client().pump(static_cast<int>(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count())));
    state.counters["velkora_cpu_ms"] = cpuMs(w.velkora()) - cpu;
    state.counters["relay_cpu_ms"] = cpuMs(w.session()) - relay;
    state.counters["outer_terminal_bytes"] = static_cast<double>(w.client().bytes - outer);
    if (const auto now = procValue(w.velkora(), "io", "wchar"); now && wrote)
      state.counters["velkora_bytes_written"] = *now - *wrote;
    state.counters["resident_KiB"] = procValue(w.velkora(), "status", "VmRSS").value_or(0);
  }
}

// 10,000 lines as wide as the command window, each different, pushed into its scrollback; then
// velkora's resident memory. Arg 0: ASCII; 1: wide CJK characters with a combining mark each;
// 2: with four marks each (cells keep four), where the scrollback's byte bound holds fewer lines.
void Scrollback(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  w.select("velkora");
  for (auto _ : state) {
    state.counters["resident_before_KiB"] = procValue(w.velkora(), "status", "VmRSS").value_or(0);
    const std::string fill = state.range(0) == 1 ? "cat " + w.file("wide.txt")
                             : state.range(0) == 2
                                 ? "cat " + w.file("marks.txt")
                                 : "awk -v w=$(tput cols) 'BEGIN { for (i = 0; i < " +
                                       std::to_string(kScrollbackLines + 100) +
                                       "; ++i) { s = \"\"; while (length(s) < w) s = s i \":\" "
                                       "length(s) \" \"; print substr(s, 1, w) } }'";
    if (!w.timed("velkora", fill)) return state.SkipWithError("the lines did not run");
    w.client().settle(300);
    state.counters["resident_KiB"] = procValue(w.velkora(), "status", "VmRSS").value_or(0);
    state.counters["peak_resident_KiB"] = procValue(w.velkora(), "status", "VmHWM").value_or(0);
  }
}

BENCHMARK(Idle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Scrollback)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(KeyEcho)
    ->ArgName("pause_ms")
    ->Arg(30)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Cat)
    ->ArgName("coloured")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
