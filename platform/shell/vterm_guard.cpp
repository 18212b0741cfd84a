// The byte filter in front of libvterm: follows escape sequences just far enough to hold a
// control sequence back until its final byte and a device control string until its end, decides
// about CSI n b from the last character written as text, and about a device control string
// from the setting it asks for. libvterm 0.1.4 loops for ever on a repeat with no character before
// it or a lone combining mark, writes past the row for a wide character in the last column, and
// formats a missing argument for a status request it does not know. Used by TerminalModel::write.
#include "platform/shell/vterm_guard.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace shell {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';
constexpr char kBel = '\x07';
// A longer control sequence is no real program's: it is dropped whole.
constexpr std::size_t kMaxHeld = 256;
constexpr std::size_t kTailSize = 8;
// libvterm keeps 16 arguments of a control sequence and writes past them when given more.
constexpr std::ptrdiff_t kMaxSeparators = 15;
// The status requests libvterm answers: SGR, scroll margins, left and right margins, cursor
// style, protection.
constexpr std::string_view kKnownRequests[] = {"m", "r", "s", " q", "\"q"};
constexpr std::string_view kRequestIntro = "$q";  // after ESC P

unsigned char byteOf(char c) { return static_cast<unsigned char>(c); }
bool isControl(char c) { return byteOf(c) < 0x20 || byteOf(c) == 0x7F; }
bool isContinuation(char c) { return (byteOf(c) & 0xC0) == 0x80; }

// The character at the end of `text`, trailing controls skipped; nothing when it is cut, invalid
// or not there at all.
std::optional<std::pair<char32_t, std::string_view>> lastCharacter(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && isControl(text[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && end - start < 4 && isContinuation(text[start - 1])) --start;
  if (start == 0) return std::nullopt;
  --start;
  const unsigned char lead = byteOf(text[start]);
  const std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || length != end - start) return std::nullopt;
  char32_t ch = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = start + 1; i < end; ++i) ch = (ch << 6) | (byteOf(text[i]) & 0x3F);
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (ch < kLeast[length] || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return std::nullopt;
  return std::pair{ch, text.substr(start, length)};
}

}  // namespace

void VtermGuard::filter(std::string_view bytes, std::size_t maxRepeat, CharWidth& widths,
                        std::string& out) {
  clears_.clear();
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (state_ == State::Text) {
      const std::size_t esc = std::min(bytes.find(kEsc, at), bytes.size());
      passText(bytes.substr(at, esc - at), widths, out);
      if (esc == bytes.size()) return;
      flushPending(out);
      held_.assign(1, kEsc);
      state_ = State::Escape;
      at = esc + 1;
    } else if (state_ == State::Request) {
      const char byte = bytes[at];
      if (byte == kEsc) {
        state_ = State::RequestEnd;
      } else if (byte == kBel) {
        finishRequest(std::string_view(&kBel, 1), out);
      } else if (byte == kCan || byte == kSub) {
        held_.clear();
        overlong_ = false;
        out.push_back(byte);
        state_ = State::Text;
      } else if (isControl(byte)) {
        // Not part of the string for libvterm either: left out, so both read the same request.
      } else if (held_.size() < kMaxHeld) {
        held_.push_back(byte);
      } else {
        overlong_ = true;  // no request is that long: dropped at its end
      }
      ++at;
    } else if (state_ == State::RequestEnd) {
      // The string and its end go to libvterm in one piece, which it needs to answer.
      if (bytes[at] == '\\') {
        finishRequest("\x1b\\", out);
        ++at;
      } else {
        // Not ended as libvterm ends it: it never sees the string, and the ESC starts a
        // sequence of its own.
        held_.assign(1, kEsc);
        state_ = State::Escape;
      }
    } else if (state_ == State::StringEnd) {
      // ST ends the string; ESC and anything else end it too, here, so that libvterm and this
      // filter agree on where text starts again, and the ESC starts a sequence of its own.
      out.append("\x1b\\");
      if (bytes[at] == '\\') {
        state_ = State::Text;
        ++at;
      } else {
        held_.assign(1, kEsc);
        state_ = State::Escape;
      }
    } else if (state_ == State::String) {
      // Passed on as it comes; BEL or ST ends it, CAN and SUB cancel it.
      const std::size_t stop =
          std::min(bytes.find_first_of(std::string_view("\x07\x18\x1a\x1b", 4), at), bytes.size());
      out.append(bytes.substr(at, stop - at));
      if (stop == bytes.size()) return;
      at = stop;
      if (bytes[at] == kEsc) {
        state_ = State::StringEnd;
      } else {
        out.push_back(bytes[at]);
        state_ = State::Text;
      }
      ++at;
    } else if (sequenceByte(bytes[at], maxRepeat, widths, out)) {
      ++at;
    } else {
      state_ = State::Text;  // the byte is text: the text path takes it
    }
  }
}

bool VtermGuard::sequenceByte(char byte, std::size_t maxRepeat, CharWidth& widths,
                              std::string& out) {
  const unsigned char b = byteOf(byte);
  if (byte == kEsc) {  // a new sequence starts; anything held is dropped
    held_.assign(1, kEsc);
    state_ = State::Escape;
    return true;
  }
  if (byte == kCan || byte == kSub) {  // cancels the sequence
    held_.clear();
    out.push_back(byte);
    state_ = State::Text;
    return true;
  }
  if (b >= 0x80) {  // no sequence has such bytes: what was held is dropped
    held_.clear();
    return false;
  }
  if (b == 0x7F) return true;  // ignored inside sequences
  if (b < 0x20) {              // executed at once, the sequence goes on
    out.push_back(byte);
    return true;
  }
  switch (state_) {
    case State::Escape:
      if (b < 0x30) {  // intermediates: libvterm still takes the byte after them for the kind
        if (held_.size() < kMaxHeld) {
          held_.push_back(byte);
        } else {
          held_.clear();
          state_ = State::Overlong;
        }
        return true;
      }
      bodyStart_ = held_.size() + 1;
      if (byte == '[') {
        held_.push_back(byte);
        state_ = State::Control;
        return true;
      }
      if (byte == 'P') {
        held_.push_back(byte);
        overlong_ = false;
        tail_.clear();  // text inside a string is not followed: a repeat after it is dropped
        state_ = State::Request;
        return true;
      }
      out.append(held_);
      out.push_back(byte);
      held_.clear();
      if (byte == ']' || byte == '_' || byte == '^' || byte == 'X') {
        tail_.clear();
        state_ = State::String;
      } else {
        state_ = State::Text;
      }
      return true;
    case State::Control:
      if (b >= 0x40) {
        finishControl(byte, maxRepeat, widths, out);
      } else if (held_.size() < kMaxHeld) {
        held_.push_back(byte);
      } else {
        held_.clear();
        state_ = State::Overlong;
      }
      return true;
    case State::Overlong:
      if (b >= 0x40) state_ = State::Text;
      return true;
    case State::Text:
    case State::Request:
    case State::RequestEnd:
    case State::String:
    case State::StringEnd:
      break;
  }
  return false;
}

void VtermGuard::flushPending(std::string& out) {
  if (pending_.empty()) return;
  out.append(pending_);  // cut short: libvterm shows it as U+FFFD, a character of its own
  noteText(pending_);
  pending_.clear();
  marks_ = 0;
}

void VtermGuard::passText(std::string_view text, CharWidth& widths, std::string& out) {
  const std::size_t before = out.size();
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char b = byteOf(text[at]);
    if (pending_.empty()) {
      if (b < 0x80) {
        std::size_t end = at;
        bool printed = false;
        while (end < text.size() && byteOf(text[end]) < 0x80)
          printed |= byteOf(text[end++]) >= 0x20;
        if (printed) marks_ = 0;
        out.append(text.substr(at, end - at));
        at = end;
        continue;
      }
      if (b < 0xC2 || b > 0xF4) {  // no character starts so
        out.push_back(text[at++]);
        marks_ = 0;
        continue;
      }
      pending_.push_back(text[at++]);
    } else if (!isContinuation(text[at])) {
      const std::string cut = std::exchange(pending_, std::string());
      out.append(cut);
      marks_ = 0;
      continue;
    } else {
      pending_.push_back(text[at++]);
    }
    const unsigned char lead = byteOf(pending_[0]);
    const std::size_t length = lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
    if (pending_.size() < length) continue;
    const auto decoded = lastCharacter(pending_);
    if (decoded && widths.width(decoded->first) == 0) {
      if (marks_ < kMaxMarks) {
        ++marks_;
        out.append(pending_);
      }
    } else {
      marks_ = 0;
      out.append(pending_);
    }
    pending_.clear();
  }
  noteText(std::string_view(out).substr(before));
}

void VtermGuard::finishRequest(std::string_view end, std::string& out) {
  const std::string_view body = std::string_view(held_).substr(bodyStart_);
  const bool known = !overlong_ && body.starts_with(kRequestIntro) &&
                     std::find(std::begin(kKnownRequests), std::end(kKnownRequests),
                               body.substr(kRequestIntro.size())) != std::end(kKnownRequests);
  if (known) {
    out.append(held_);
    out.append(end);
  }
  held_.clear();
  overlong_ = false;
  state_ = State::Text;
}

void VtermGuard::noteText(std::string_view text) {
  if (text.size() >= kTailSize) {
    tail_.assign(text.substr(text.size() - kTailSize));
    return;
  }
  tail_.append(text);
  if (tail_.size() > kTailSize) tail_.erase(0, tail_.size() - kTailSize);
}

void VtermGuard::finishControl(char final, std::size_t maxRepeat, CharWidth& widths,
                               std::string& out) {
  state_ = State::Text;
  const std::string_view body = std::string_view(held_).substr(bodyStart_);
  if (std::count_if(body.begin(), body.end(), [](char c) { return c == ';' || c == ':'; }) >
      kMaxSeparators) {
    held_.clear();
    return;
  }
  if (final != 'b') {
    out.append(held_);
    out.push_back(final);
    // Erase of the saved lines: ESC [ 3 J (leading zeros allowed), no intermediates or marks.
    const std::size_t value = body.find_first_not_of('0');
    if (final == 'J' && bodyStart_ == 2 && value != std::string_view::npos &&
        body.substr(value) == "3")
      clears_.push_back(out.size());
    held_.clear();
    return;
  }
  // A repeat: ESC [ and digits only. Others (private or with intermediates) mean nothing here.
  const std::string_view digits = std::string_view(held_).substr(bodyStart_);
  const bool plain = bodyStart_ == 2 && std::all_of(digits.begin(), digits.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  const auto last = plain ? lastCharacter(tail_) : std::nullopt;
  const int width = last ? widths.width(last->first) : 0;
  if (width == 1) {
    out.append(held_);
    out.push_back(final);
  } else if (width == 2) {
    std::size_t count = 0;
    for (char c : digits) {
      count = std::min<std::size_t>(count * 10 + static_cast<std::size_t>(c - '0'),
                                    std::numeric_limits<std::uint32_t>::max());
    }
    count = std::min(std::max<std::size_t>(count, 1), maxRepeat);
    const std::string glyph(last->second);
    for (std::size_t i = 0; i < count; ++i) out.append(glyph);
    // tail_ still ends with the same character.
  }
  held_.clear();
}

}  // namespace shell
