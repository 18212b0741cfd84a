// The command window's terminal model against libvterm alone, on the same bytes: a generated
// 20 MB text like `cat` of a log file (lines of ASCII with some umlauts, Greek, CJK and box
// drawing, as a pty hands them on, with CR LF), fed in reads of 64 KiB to a terminal of 24 rows
// by 80 columns. The model also takes its damage after every read, as the command window does
// when it redraws. Budget: the model at most 1.5 times libvterm's own time.
// Also at the command window's size of 118x38: 20 MB of `seq` lines and of lines in SGR colours
// through the model beside libvterm's screen layer, and the resident memory that 10,000 lines of
// 120 columns of scrollback take.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdio>
#include <span>
#include <string>

#include "bench/log_text.h"
#include "platform/cp437/cp437.h"
#include "platform/shell/terminal_model.h"

namespace {

using bench::kTextSize;
using bench::logText;
constexpr std::size_t kRead = 64u << 10;

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kTextSize));
}

void BM_LibvtermAlone(benchmark::State& state) {
  const std::string& text = logText();
  for (auto _ : state) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (std::size_t at = 0; at < text.size(); at += kRead)
      vterm_input_write(vt, text.data() + at, std::min(kRead, text.size() - at));
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    benchmark::DoNotOptimize(pos);
    vterm_free(vt);
  }
  setBytes(state);
}
BENCHMARK(BM_LibvtermAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TerminalModel(benchmark::State& state) {
  const std::string& text = logText();
  std::size_t spans = 0;
  for (auto _ : state) {
    shell::TerminalModel model(24, 80);
    for (std::size_t at = 0; at < text.size(); at += kRead) {
      model.feed(std::span(text.data() + at, std::min(kRead, text.size() - at)));
      spans += model.takeDamage().size();
    }
    benchmark::DoNotOptimize(model.cursor());
  }
  setBytes(state);
  state.counters["spans_per_read"] = benchmark::Counter(
      static_cast<double>(spans) / static_cast<double>(state.iterations() * (kTextSize / kRead)));
}
BENCHMARK(BM_TerminalModel)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr std::size_t kFlood = 20u << 20;

// `seq 1 N` until 20 MB, or the same numbers each in a colour of its own.
const std::string& floodText(bool coloured) {
  static std::string texts[2];
  std::string& text = texts[coloured ? 1 : 0];
  for (long i = 1; text.size() < kFlood; ++i) {
    if (coloured) text += "\x1b[38;5;" + std::to_string(i % 256) + "m";
    text += std::to_string(i);
    if (coloured) text += "\x1b[0m";
    text += "\n";  // a pty hands on CR LF; libvterm's work is the same per line
    text += "\r";
  }
  return text;
}

void BM_FloodLibvtermScreen(benchmark::State& state) {
  const std::string& text = floodText(state.range(0) != 0);
  for (auto _ : state) {
    VTerm* vt = vterm_new(38, 118);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (std::size_t at = 0; at < text.size(); at += kRead)
      vterm_input_write(vt, text.data() + at, std::min(kRead, text.size() - at));
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloodLibvtermScreen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FloodTerminalModel(benchmark::State& state) {
  const std::string& text = floodText(state.range(0) != 0);
  for (auto _ : state) {
    shell::TerminalModel model(38, 118);
    for (std::size_t at = 0; at < text.size(); at += kRead) {
      model.feed(std::span(text.data() + at, std::min(kRead, text.size() - at)));
      benchmark::DoNotOptimize(model.takeDamage());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloodTerminalModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

long residentKiB() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What a model with 10,000 lines of 120 columns in its scrollback adds to the process. Arg 0:
// ASCII; 1: wide CJK characters, each with a combining mark; 2: each with four marks (as many
// as a cell keeps). Budget: velkora as a whole at most 8 MiB with such a scrollback.
std::string scrollbackText(int kind) {
  std::string text;
  if (kind == 0) {
    std::string line;
    for (int i = 0; i < 120; ++i) line += static_cast<char>('!' + i % 90);
    for (int i = 0; i < 10100; ++i) text += line;  // wraps at 120 columns
    return text;
  }
  const int marks = kind == 1 ? 1 : 4;
  for (int i = 0; i < 10100; ++i) {
    for (int col = 0; col < 60; ++col) {
      cp437::appendUtf8(text, static_cast<char32_t>(0x4E00 + (i * 61 + col) % 20000));
      for (int m = 0; m < marks; ++m)
        cp437::appendUtf8(text, static_cast<char32_t>(0x0300 + (i + col + m) % 0x30));
    }
    text += "\r\n";
  }
  return text;
}

void BM_ScrollbackResident(benchmark::State& state) {
  const std::string text = scrollbackText(static_cast<int>(state.range(0)));
  long added = 0;
  for (auto _ : state) {
    const long before = residentKiB();
    shell::TerminalModel model(38, 120);
    constexpr std::size_t kPtyRead = 16u << 10;  // as the command window reads the pty
    for (std::size_t at = 0; at < text.size(); at += kPtyRead)
      model.feed(std::span(text.data() + at, std::min(kPtyRead, text.size() - at)));
    added = residentKiB() - before;
    state.counters["scrollback_lines"] = static_cast<double>(model.scrollbackLines());
  }
  state.counters["resident_KiB"] = static_cast<double>(added);
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ScrollbackResident)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
