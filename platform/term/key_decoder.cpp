// Table-driven decoding of terminal input: control codes, ESC sequences (CSI, SS3, xterm
// modifyOtherKeys, CSI u, SGR and X10 mouse) and UTF-8 text. See key_decoder.h for the contract.
#include "platform/term/key_decoder.h"

#include <langinfo.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/cp437/cp437.h"
#include "platform/pmwin.h"

namespace term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence longer than this is not a key; it is dropped.
constexpr std::size_t kMaxSequence = 32;

struct KeyOfFinal {
  char final;
  std::uint16_t vk;
};

// CSI <mods> final and SS3 final.
constexpr std::array kLetterKeys = {
    KeyOfFinal{'A', VK_UP},     KeyOfFinal{'B', VK_DOWN},    KeyOfFinal{'C', VK_RIGHT},
    KeyOfFinal{'D', VK_LEFT},   KeyOfFinal{'H', VK_HOME},    KeyOfFinal{'F', VK_END},
    KeyOfFinal{'P', VK_F1},     KeyOfFinal{'Q', VK_F1 + 1},  KeyOfFinal{'R', VK_F1 + 2},
    KeyOfFinal{'S', VK_F1 + 3}, KeyOfFinal{'Z', VK_BACKTAB}, KeyOfFinal{'M', VK_NEWLINE},
};

struct KeyOfNumber {
  int number;
  std::uint16_t vk;
};

// CSI number <;mods> ~ (vt220 and xterm; 7 and 8 are rxvt's Home and End).
constexpr std::array kTildeKeys = {
    KeyOfNumber{1, VK_HOME},    KeyOfNumber{2, VK_INSERT},  KeyOfNumber{3, VK_DELETE},
    KeyOfNumber{4, VK_END},     KeyOfNumber{5, VK_PAGEUP},  KeyOfNumber{6, VK_PAGEDOWN},
    KeyOfNumber{7, VK_HOME},    KeyOfNumber{8, VK_END},     KeyOfNumber{11, VK_F1},
    KeyOfNumber{12, VK_F1 + 1}, KeyOfNumber{13, VK_F1 + 2}, KeyOfNumber{14, VK_F1 + 3},
    KeyOfNumber{15, VK_F1 + 4}, KeyOfNumber{17, VK_F1 + 5}, KeyOfNumber{18, VK_F1 + 6},
    KeyOfNumber{19, VK_F1 + 7}, KeyOfNumber{20, VK_F1 + 8}, KeyOfNumber{21, VK_F10},
    KeyOfNumber{23, VK_F11},    KeyOfNumber{24, VK_F12},
};

// Keys that carry a character as well as a virtual key, by that character.
struct CharKey {
  char32_t code;
  std::uint16_t vk;
  std::uint16_t ch;
};

constexpr std::array kCharKeys = {
    CharKey{'\r', VK_NEWLINE, '\r'},   CharKey{'\n', VK_NEWLINE, '\r'},
    CharKey{'\t', VK_TAB, '\t'},       CharKey{0x1B, VK_ESC, 0x1B},
    CharKey{0x7F, VK_BACKSPACE, 0x08}, CharKey{0x08, VK_BACKSPACE, 0x08},
    CharKey{' ', VK_SPACE, ' '},
};

// How many bytes at the end of `bytes` may be the start of the paste's end marker.
std::size_t markerStart(std::string_view bytes) {
  std::size_t held = std::min(bytes.size(), kPasteEnd.size() - 1);
  while (held > 0 && !kPasteEnd.starts_with(bytes.substr(bytes.size() - held))) --held;
  return held;
}

// A paste keeps its first InputDecoder::kMaxPaste bytes.
void appendPasted(util::WipedBytes& paste, std::string_view bytes) {
  paste.append(
      bytes.substr(0, InputDecoder::kMaxPaste - std::min(paste.size(), InputDecoder::kMaxPaste)));
}

DecodeResult complete(std::size_t length) { return {DecodeStatus::Complete, length, false, {}}; }
DecodeResult partial() { return {DecodeStatus::Partial, 0, false, {}}; }
DecodeResult notMine() { return {DecodeStatus::NotMine, 0, false, {}}; }

DecodeResult keyResult(std::size_t length, pm::KeyEvent key) {
  return {DecodeStatus::Complete, length, true, InputEvent{InputEvent::Kind::Key, key}};
}

// A mouse report's button byte (xterm): the button in the low two bits (3: none or released),
// +4 Shift, +8 Alt (meta), +16 Ctrl, +32 motion, +64 the wheel, +128 the buttons past the fifth.
// `release` is SGR's final 'm'.
DecodeResult mouseResult(std::size_t length, int code, int col, int row, bool release) {
  using pm::MouseEvent;
  if (col < 0 || row < 0 || (code & 128)) return complete(length);
  MouseEvent m;
  m.col = col;
  m.row = row;
  if (code & 4) m.flags |= KC_SHIFT;
  if (code & 8) m.flags |= KC_ALT;
  if (code & 16) m.flags |= KC_CTRL;
  const int low = code & 3;
  if (code & 64) {
    if (low > 1 || release) return complete(length);  // sideways wheel: nobody takes it
    m.button = low == 0 ? MouseEvent::kWheelUp : MouseEvent::kWheelDown;
  } else {
    m.button =
        static_cast<std::uint8_t>(low == 3 ? MouseEvent::kNoButton : MouseEvent::kLeft + low);
  }
  if (code & 32) {
    m.action = MouseEvent::Action::Motion;
  } else if (release || low == 3) {
    m.action = MouseEvent::Action::Release;
  }
  InputEvent e{InputEvent::Kind::Mouse};
  e.mouse = m;
  return {DecodeStatus::Complete, length, true, e};
}

// xterm's modifier parameter: 1 + (shift 1, alt 2, ctrl 4, meta 8); meta counts as Alt.
std::uint16_t modifierFlags(int param) {
  if (param < 2) return 0;
  const int bits = param - 1;
  std::uint16_t flags = 0;
  if (bits & 1) flags |= KC_SHIFT;
  if (bits & (2 | 8)) flags |= KC_ALT;
  if (bits & 4) flags |= KC_CTRL;
  return flags;
}

pm::KeyEvent virtualKey(std::uint16_t vk, std::uint16_t mods) {
  if (vk == VK_BACKTAB) mods |= KC_SHIFT;
  return {static_cast<std::uint16_t>(KC_VIRTUALKEY | mods), 0, vk};
}

// A key named by its Unicode character plus modifiers, as modifyOtherKeys and CSI u report it
// and as control codes and typed text produce it. The character stays in `unicode` beside its
// code page 437 byte; one the code page lacks comes with no byte (ch 0), for a command window.
std::optional<pm::KeyEvent> characterKey(char32_t code, std::uint16_t mods) {
  for (const CharKey& k : kCharKeys) {
    if (k.code != code) continue;
    if (k.vk == VK_TAB && (mods & KC_SHIFT)) return virtualKey(VK_BACKTAB, mods);
    return pm::KeyEvent{static_cast<std::uint16_t>(KC_VIRTUALKEY | KC_CHAR | mods), k.ch, k.vk, 0,
                        k.ch};
  }
  if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  const auto byte = cp437::fromUnicode(code);
  // The character already says whether Shift was down; only with Ctrl or Alt does it count.
  if (!(mods & (KC_CTRL | KC_ALT))) mods = 0;
  return pm::KeyEvent{static_cast<std::uint16_t>(KC_CHAR | mods),
                      static_cast<std::uint16_t>(byte.value_or(0)), 0, 0, code};
}

// --- control codes -------------------------------------------------------------------------

DecodeResult decodeControl(std::string_view in) {
  const auto b = static_cast<unsigned char>(in[0]);
  if (b == 0x1B || (b >= 0x20 && b != 0x7F)) return notMine();
  if (auto key = characterKey(b, 0)) return keyResult(1, *key);
  if (b >= 0x01 && b <= 0x1A) {
    const auto letter = static_cast<std::uint16_t>('a' + b - 1);
    return keyResult(1, {KC_CHAR | KC_CTRL, letter, 0, 0, letter});
  }
  if (b >= 0x1C) {  // Ctrl+\ Ctrl+] Ctrl+^ Ctrl+_
    const auto sign = static_cast<std::uint16_t>('\\' + b - 0x1C);
    return keyResult(1, {KC_CHAR | KC_CTRL, sign, 0, 0, sign});
  }
  return keyResult(1, *characterKey(' ', KC_CTRL));  // NUL is what Ctrl+Space sends
}

// --- UTF-8 text ----------------------------------------------------------------------------

DecodeResult decodeText(std::string_view in, bool utf8) {
  if (!utf8) {  // one byte, one character of the locale's own set
    const wint_t wc = ::btowc(static_cast<unsigned char>(in[0]));
    if (wc == WEOF) return complete(1);
    if (auto key = characterKey(static_cast<char32_t>(wc), 0)) return keyResult(1, *key);
    return complete(1);
  }
  const cp437::Decoded d = cp437::decodeUtf8(in);
  if (d.length == 0) return partial();
  if (d.ch == 0xFFFD) return complete(d.length);
  if (auto key = characterKey(d.ch, 0)) return keyResult(d.length, *key);
  return complete(d.length);
}

// --- ESC sequences -------------------------------------------------------------------------

struct Csi {
  char marker = 0;  // private marker: < = > ?
  std::array<int, 4> params{};
  int count = 0;  // parameters seen
  char final = 0;
  std::size_t length = 0;
  int param(int i, int fallback) const {
    return i < count && params[static_cast<std::size_t>(i)] > 0
               ? params[static_cast<std::size_t>(i)]
               : fallback;
  }
};

// Parses ESC [ ... final starting at `start` (the byte after '['). Complete with csi filled,
// Partial, or Complete without a key for a broken sequence (its bytes are dropped).
DecodeResult parseCsi(std::string_view in, std::size_t start, Csi& csi) {
  std::size_t i = start;
  if (i < in.size() && in[i] >= '<' && in[i] <= '?') csi.marker = in[i++];
  bool inSub = false;  // after ':' a sub-parameter follows, which we ignore
  bool any = false;
  for (; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= '0' && c <= '9') {
      any = true;
      if (!inSub && csi.count < static_cast<int>(csi.params.size())) {
        int& p = csi.params[static_cast<std::size_t>(csi.count)];
        if (p < 100000) p = p * 10 + (c - '0');
      }
    } else if (c == ';') {
      if (csi.count < static_cast<int>(csi.params.size())) ++csi.count;
      inSub = false;
    } else if (c == ':') {
      inSub = true;
    } else if (c >= 0x20 && c <= 0x2F) {
      // intermediate bytes: no key we know uses them; the final byte still ends the sequence
    } else if (c >= 0x40 && c <= 0x7E) {
      if (i >= kMaxSequence) return complete(i + 1);  // far too long for a key: drop it whole
      if (any || csi.count > 0) ++csi.count;
      csi.final = static_cast<char>(c);
      csi.length = i + 1;
      return {DecodeStatus::Complete, csi.length, false, {}};
    } else {
      return complete(i);  // not a sequence after all; what follows is decoded on its own
    }
  }
  if (in.size() < kMaxSequence) return partial();
  // Far too long for a key and not ended yet: drop what came, and the rest when it comes.
  DecodeResult r = complete(in.size());
  r.overlong = true;
  return r;
}

std::optional<std::uint16_t> letterKey(char final) {
  for (const KeyOfFinal& k : kLetterKeys) {
    if (k.final == final) return k.vk;
  }
  return std::nullopt;
}

DecodeResult decodeSgrMouse(const Csi& csi) {
  // The button byte may be 0, which param() would read as missing.
  const int code = csi.count > 0 ? csi.params[0] : 0;
  return mouseResult(csi.length, code, csi.param(1, 1) - 1, csi.param(2, 1) - 1, csi.final == 'm');
}

DecodeResult decodeX10Mouse(std::string_view in, std::size_t at) {
  if (in.size() < at + 3) return partial();
  const int code = static_cast<unsigned char>(in[at]) - 32;
  const int col = static_cast<unsigned char>(in[at + 1]) - 33;
  const int row = static_cast<unsigned char>(in[at + 2]) - 33;
  if (code < 0) return complete(at + 3);
  return mouseResult(at + 3, code, col, row, false);
}

DecodeResult decodeCsi(std::string_view in) {
  Csi csi;
  DecodeResult r = parseCsi(in, 2, csi);
  if (r.status != DecodeStatus::Complete || csi.final == 0) return r;
  const std::size_t len = csi.length;
  if (csi.marker == '<') {
    return (csi.final == 'M' || csi.final == 'm') ? decodeSgrMouse(csi) : complete(len);
  }
  if (csi.marker != 0) return complete(len);
  if (csi.final == 'M' && csi.count == 0) return decodeX10Mouse(in, len);
  if (csi.final == '[' && csi.count == 0) {  // Linux console: ESC [ [ A..E are F1..F5
    if (in.size() <= len) return partial();
    const char c = in[len];
    if (c >= 'A' && c <= 'E')
      return keyResult(len + 1, virtualKey(static_cast<std::uint16_t>(VK_F1 + (c - 'A')), 0));
    return complete(len);
  }
  if (csi.final == '~') {
    const int number = csi.param(0, 0);
    if (number == 200) {
      DecodeResult start = complete(len);
      start.pasteStarts = true;
      return start;
    }
    if (number == 27) {  // xterm modifyOtherKeys: ESC [ 27 ; mods ; code ~
      auto key =
          characterKey(static_cast<char32_t>(csi.param(2, 0)), modifierFlags(csi.param(1, 1)));
      return key ? keyResult(len, *key) : complete(len);
    }
    for (const KeyOfNumber& k : kTildeKeys) {
      if (k.number == number)
        return keyResult(len, virtualKey(k.vk, modifierFlags(csi.param(1, 1))));
    }
    return complete(len);
  }
  if (csi.final == 'u') {  // CSI u: ESC [ code ; mods u
    auto key = characterKey(static_cast<char32_t>(csi.param(0, 0)), modifierFlags(csi.param(1, 1)));
    return key ? keyResult(len, *key) : complete(len);
  }
  if (csi.final == 'M') return complete(len);  // keypad Enter is an SS3 form only
  if (auto vk = letterKey(csi.final))
    return keyResult(len, virtualKey(*vk, modifierFlags(csi.param(1, 1))));
  return complete(len);
}

// ESC O [mods] final: application cursor keys, keypad and F1-F4.
DecodeResult decodeSs3(std::string_view in) {
  int mods = 0;
  for (std::size_t i = 2; i < in.size(); ++i) {
    const char c = in[i];
    if (c >= '0' && c <= '9' && i < 4) {
      mods = mods * 10 + (c - '0');
      continue;
    }
    if (auto vk = letterKey(c); vk && c != 'Z') {
      if (*vk == VK_NEWLINE) return keyResult(i + 1, *characterKey('\r', modifierFlags(mods)));
      return keyResult(i + 1, virtualKey(*vk, modifierFlags(mods)));
    }
    return complete(i + 1);
  }
  return partial();
}

pm::KeyEvent withAlt(pm::KeyEvent key) {
  key.flags |= KC_ALT;
  return key;
}

DecodeResult decodeEscape(std::string_view in, bool utf8) {
  if (in[0] != kEsc) return notMine();
  if (in.size() < 2) return partial();
  const char next = in[1];
  if (next == '[') return in.size() < 3 ? partial() : decodeCsi(in);
  if (next == 'O') return in.size() < 3 ? partial() : decodeSs3(in);
  if (next == kEsc) return keyResult(1, *characterKey(0x1B, 0));  // the first is a plain Esc
  // ESC before a key is how terminals send Alt with it.
  const std::string_view rest = in.substr(1);
  DecodeResult inner = decodeControl(rest);
  if (inner.status == DecodeStatus::NotMine) inner = decodeText(rest, utf8);
  if (inner.status == DecodeStatus::Partial) return inner;
  inner.length += 1;
  if (inner.hasEvent) inner.event.key = withAlt(inner.event.key);
  return inner;
}

}  // namespace

bool terminalSendsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

DecodeResult decodeInput(std::string_view bytes, bool utf8) {
  if (bytes.empty()) return partial();
  DecodeResult r = decodeEscape(bytes, utf8);
  if (r.status == DecodeStatus::NotMine) r = decodeControl(bytes);
  if (r.status == DecodeStatus::NotMine) r = decodeText(bytes, utf8);
  return r.status == DecodeStatus::NotMine ? complete(1) : r;
}

DecodeResult decodeExpired(std::string_view bytes, bool utf8) {
  DecodeResult r = decodeInput(bytes, utf8);
  if (r.status != DecodeStatus::Partial) return r;
  if (bytes[0] == kEsc) return keyResult(1, *characterKey(0x1B, 0));
  return complete(bytes.size());  // a character cut off for good
}

InputDecoder::~InputDecoder() { ::explicit_bzero(pending_.data(), pending_.capacity()); }

std::string_view InputDecoder::pasteText(const InputEvent& event) const {
  if (event.kind != InputEvent::Kind::Paste || event.paste >= pastes_.size()) return {};
  return pastes_[event.paste].view();
}

void InputDecoder::wipePastes() {
  // The paste still under way stays: its end has not come.
  const std::size_t keep = pasting_ ? 1 : 0;
  pastes_.erase(pastes_.begin(), pastes_.end() - static_cast<std::ptrdiff_t>(keep));
}

std::size_t InputDecoder::takePaste(std::size_t at, std::vector<InputEvent>& out) {
  const std::string_view rest = std::string_view(pending_).substr(at);
  const std::size_t end = rest.find(kPasteEnd);
  if (end == std::string_view::npos) {
    // The end marker may have begun: its first bytes wait for the next read.
    const std::size_t held = markerStart(rest);
    appendPasted(pastes_.back(), rest.substr(0, rest.size() - held));
    return pending_.size() - held;
  }
  appendPasted(pastes_.back(), rest.substr(0, end));
  pasting_ = false;
  InputEvent e{InputEvent::Kind::Paste};
  e.paste = static_cast<std::uint32_t>(pastes_.size() - 1);
  out.push_back(e);
  return at + end + kPasteEnd.size();
}

void InputDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  pending_.append(bytes);
  drain(out, false);
  // A partial sequence never grows without end: noise beyond the longest key is dropped.
  if (pending_.size() > kMaxPending) drain(out, true);
}

void InputDecoder::expire(std::vector<InputEvent>& out) { drain(out, true); }

void InputDecoder::drain(std::vector<InputEvent>& out, bool expired) {
  std::size_t at = 0;
  while (at < pending_.size()) {
    if (pasting_) {
      at = takePaste(at, out);
      if (pasting_) break;
      continue;
    }
    if (discarding_) {
      // Digits, separators and intermediate bytes belong to the dropped sequence, and so does
      // its final byte; anything else ends it and counts on its own, as parseCsi has it.
      const auto c = static_cast<unsigned char>(pending_[at]);
      if (c >= 0x20 && c <= ';') {
        ++at;
        continue;
      }
      discarding_ = false;
      if (c >= 0x40 && c <= 0x7E) {
        ++at;
        continue;
      }
    }
    const std::string_view rest = std::string_view(pending_).substr(at);
    const DecodeResult r = expired ? decodeExpired(rest, utf8_) : decodeInput(rest, utf8_);
    if (r.status == DecodeStatus::Partial) break;
    if (r.hasEvent) out.push_back(r.event);
    discarding_ = r.overlong;
    at += r.length;
    if (r.pasteStarts) {
      pasting_ = true;
      pastes_.emplace_back();
    }
  }
  pending_.erase(0, at);
  // What was typed leaves no trace behind the bytes still waiting.
  ::explicit_bzero(pending_.data() + pending_.size(), pending_.capacity() - pending_.size());
}

}  // namespace term
