// libFuzzer target for the terminal key decoder (clang builds only), which reads every byte a
// terminal sends, a password among them: any bytes decode without fault, every call makes progress
// or waits, an expired wait always settles, clicks land on cells, and bytes split across reads at
// any point give the same keys as the bytes read at once.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/term/key_decoder.h"

namespace {

using term::DecodeResult;
using term::DecodeStatus;

bool makesProgress(const DecodeResult& r, std::size_t size) {
  return r.status == DecodeStatus::Complete && r.length >= 1 && r.length <= size;
}

// Feeds `bytes` in reads of `chunk` bytes (the display reads at most 256 at a time), then lets
// the escape timeout pass; returns the events in order.
std::vector<term::InputEvent> decodeInReads(std::string_view bytes, std::size_t chunk) {
  term::InputDecoder decoder;
  std::vector<term::InputEvent> events;
  for (std::size_t at = 0; at < bytes.size(); at += chunk)
    decoder.feed(bytes.substr(at, chunk), events);
  decoder.expire(events);
  if (decoder.waiting()) std::abort();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses how the rest is cut into reads.
  const std::size_t chunk = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const DecodeResult first = term::decodeInput(bytes);
  if (first.status == DecodeStatus::NotMine) std::abort();
  if (first.status == DecodeStatus::Complete && !makesProgress(first, bytes.size())) std::abort();
  if (!makesProgress(term::decodeExpired(bytes), bytes.size())) std::abort();

  const std::size_t whole = bytes.size() < 256 ? bytes.size() : 256;
  const auto atOnce = decodeInReads(bytes, whole);
  for (const term::InputEvent& event : atOnce) {
    if (event.kind == term::InputEvent::Kind::Mouse && (event.mouse.col < 0 || event.mouse.row < 0))
      std::abort();
  }
  if (decodeInReads(bytes, chunk) != atOnce) std::abort();
  return 0;
}
