// The command window's terminal model against libvterm alone, on the same bytes: a generated
// 20 MB text like `cat` of a log file (lines of ASCII with some umlauts, Greek, CJK and box
// drawing, as a pty hands them on, with CR LF), fed in reads of 64 KiB to a terminal of 24 rows
// by 80 columns. The model also takes its damage after every read, as the command window does
// when it redraws. Budget: the model at most 1.5 times libvterm's own time.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <random>
#include <span>
#include <string>

#include "platform/shell/terminal_model.h"

namespace {

constexpr std::size_t kTextSize = 20u << 20;
constexpr std::size_t kRead = 64u << 10;

const std::string& logText() {
  static const std::string text = [] {
    static const char* const words[] = {
        "sesd",    "logon",  "accepted",  "refused", "session",  "user",     "connection", "closed",
        "timeout", "worker", "Anmeldung", "geprüft", "Jürgen",   "Größe",    "Straße",     "αβγ",
        "日本語",  "│",      "─┼─",       "0x8B03",  "pid=4711", "uid=1000", "/var/log/x", "ok"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> word(0, std::size(words) - 1);
    std::uniform_int_distribution<int> length(3, 24);
    std::string out;
    out.reserve(kTextSize + 256);
    for (unsigned line = 0; out.size() < kTextSize; ++line) {
      out += "2026-12-16 21:33:" + std::to_string(10 + line % 50) + "." +
             std::to_string(100 + line % 900) + " INFO ";
      for (int n = length(rng); n > 0; --n) {
        out += words[word(rng)];
        out += ' ';
      }
      out += "\r\n";
    }
    out.resize(kTextSize);
    return out;
  }();
  return text;
}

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

}  // namespace

BENCHMARK_MAIN();
