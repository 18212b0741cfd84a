// A full screen of command window cells through the display path: the window manager composing
// a desktop whose one frame's client content fills the screen, and the terminal display writing
// it to a pseudo-terminal (xterm-256color, UTF-8) when every cell changed, a quarter of the rows
// scrolled, or nothing changed. Reports time and bytes per redraw; the budget of at most 50
// redraws a second leaves 20 ms for each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pm/headless.h"
#include "platform/pm/shell_hooks.h"
#include "platform/pmwin.h"
#include "platform/term/term_screen.h"

namespace {

// Cells like a busy shell's: text in a few colours, some bold, some wide characters.
pm::Cell cellAt(int col, int row, int generation) {
  static constexpr char32_t kText[] = U"sesd logon Jürgen Größe αβγ │─┼ pid=4711 ok ";
  const int i = (col + row * 7 + generation) % static_cast<int>(std::size(kText) - 1);
  pm::Cell c{.style = pm::Style::Terminal, .text = kText[i]};
  c.fg = pm::Colour::indexed(static_cast<std::uint8_t>((row + generation) % 16));
  if ((row + generation) % 5 == 0) c.fg = pm::Colour::indexed(static_cast<std::uint8_t>(100 + col));
  if ((col + generation) % 11 == 0) c.attrs = pm::kBold;
  return c;
}

void fill(pm::CellGrid& grid, int generation) {
  for (int row = 0; row < grid.rows(); ++row) {
    for (int col = 0; col < grid.cols(); ++col) grid.at(col, row) = cellAt(col, row, generation);
    if ((row + generation) % 4 == 0 && grid.cols() >= 4) {  // a wide character now and then
      grid.at(2, row) = pm::Cell{.style = pm::Style::Terminal, .text = U'\u65e5', .width = 2};
      grid.at(3, row) = pm::Cell{.style = pm::Style::Terminal, .width = 0};
    }
  }
}

MRESULT BenchProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// A frame filling the desktop, with content, served by a thread of its own.
class ContentFrame {
 public:
  ContentFrame() {
    thread_ = std::thread([this] {
      const HAB hab = WinInitialize(0);
      const HMQ hmq = WinCreateMsgQueue(hab, 0);
      WinRegisterClass(hab, "Bench", BenchProc, 0, 0);
      ULONG flags = FCF_TITLEBAR | FCF_SIZEBORDER;
      HWND client = NULLHANDLE;
      const HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "Bench", "Befehlszeile", 0,
                                            NULLHANDLE, 0, &client);
      pm::setClientContent(client, true);
      {
        std::lock_guard lock(mutex_);
        client_ = client;
        frame_ = frame;
        hmq_ = hmq;
      }
      ready_.notify_all();
      QMSG q{};
      while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &q);
      WinDestroyWindow(frame);
      WinDestroyMsgQueue(hmq);
      WinTerminate(hab);
    });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return frame_ != NULLHANDLE; });
  }
  ~ContentFrame() {
    WinPostQueueMsg(hmq_, WM_QUIT, nullptr, nullptr);
    thread_.join();
  }
  void place(int cols, int rows) {
    WinSetWindowPos(frame_, NULLHANDLE, 0, 0, cols * 8, rows * 16,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
  }
  // Hands over a whole new picture of the client, as a command window does when every cell changed.
  void show(int generation) {
    const auto [cols, rows] = pm::contentSize(client_);
    picture_.resize(cols, rows);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) picture_.at(c, r) = cellAt(c, r, generation);
    }
    const pm::CellRect all{0, 0, cols, rows};
    pm::showContent(client_, picture_, {&all, 1}, std::pair{0, 0});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  HWND frame_ = NULLHANDLE;
  HWND client_ = NULLHANDLE;
  pm::CellGrid picture_;
  HMQ hmq_ = NULLHANDLE;
  std::thread thread_;
};

void BM_ComposeFullScreen(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  static ContentFrame frame;
  pm::headless().resize(cols, rows);
  frame.place(cols, rows);
  int generation = 0;
  for (auto _ : state) {
    frame.show(++generation);
    pm::headless().grid();  // composes the whole desktop
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ComposeFullScreen)->Args({80, 24})->Args({200, 60});

// A pseudo-terminal whose other side is read and counted on a thread of its own.
class CountingPty {
 public:
  CountingPty(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::openpty(&master_, &terminal_, nullptr, nullptr, &ws);
    reader_ = std::thread([this] {
      char buffer[65536];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) bytes_ += static_cast<std::uint64_t>(n);
      }
    });
  }
  ~CountingPty() {
    stop_ = true;
    reader_.join();
    ::close(terminal_);
    ::close(master_);
  }
  int terminal() const { return terminal_; }
  std::uint64_t bytes() const { return bytes_; }
  // Waits until what was written has been read: the terminal side's queue is empty and the
  // reader has found nothing more for a while.
  void drain() const {
    int queued = 1;
    while (::ioctl(terminal_, TIOCOUTQ, &queued) == 0 && queued > 0) ::usleep(100);
    for (std::uint64_t seen = bytes_ + 1; seen != bytes_;) {
      seen = bytes_;
      ::usleep(100'000);
    }
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread reader_;
};

enum Change { kEveryCell = 0, kScrolledQuarter = 1, kNothing = 2 };

void BM_WriteFullScreen(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const auto change = static_cast<Change>(state.range(2));
  std::setlocale(LC_CTYPE, "C.UTF-8");
  CountingPty pty(cols, rows);
  auto screen = term::TermScreen::open({pty.terminal(), pty.terminal(), "xterm-256color"});
  if (!screen) {
    state.SkipWithError("no terminal");
    return;
  }
  pm::CellGrid grids[2] = {pm::CellGrid(cols, rows), pm::CellGrid(cols, rows)};
  fill(grids[0], 0);
  fill(grids[1], change == kEveryCell ? 1 : 0);
  if (change == kScrolledQuarter) {  // new output in the bottom quarter only
    for (int row = rows * 3 / 4; row < rows; ++row) {
      for (int col = 0; col < cols; ++col) grids[1].at(col, row) = cellAt(col, row, 1);
    }
  }
  screen->draw(grids[0]);
  pty.drain();
  const std::uint64_t before = pty.bytes();
  int flip = 0;
  for (auto _ : state) {
    flip = change == kNothing ? 0 : 1 - flip;
    screen->draw(grids[flip]);
  }
  pty.drain();
  state.counters["bytes_per_redraw"] = benchmark::Counter(
      static_cast<double>(pty.bytes() - before) / static_cast<double>(state.iterations()));
  screen.reset();
  std::setlocale(LC_CTYPE, "C");
}
BENCHMARK(BM_WriteFullScreen)
    ->ArgNames({"cols", "rows", "change"})
    ->Args({80, 24, kEveryCell})
    ->Args({80, 24, kScrolledQuarter})
    ->Args({80, 24, kNothing})
    ->Args({200, 60, kEveryCell});

}  // namespace

BENCHMARK_MAIN();
