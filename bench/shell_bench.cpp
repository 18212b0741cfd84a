// The command window's terminal model against libvterm alone, on the same bytes: a generated
// 20 MB text like `cat` of a log file (lines of ASCII with some umlauts, Greek, CJK and box
// drawing, as a pty hands them on, with CR LF), fed in reads of 64 KiB to a terminal of 24 rows
// by 80 columns. The model also takes its damage after every read, as the command window does
// when it redraws. Budget: the model at most 1.5 times libvterm's own time.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <span>
#include <string>

#include "bench/log_text.h"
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

}  // namespace

BENCHMARK_MAIN();
