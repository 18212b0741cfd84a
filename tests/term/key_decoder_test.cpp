// Terminal input decoding: one table of byte sequences and the keys and mouse reports they stand
// for, the same sequences cut at every byte, the escape timeout, bracketed paste, the terminal's
// encoding under any locale, and random input.
#include "platform/term/key_decoder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "platform/cp437/cp437.h"
#include "platform/pmwin.h"

namespace {

using term::DecodeStatus;
using term::InputDecoder;
using term::InputEvent;

InputEvent key(std::uint16_t flags, std::uint16_t ch, std::uint16_t vk, char32_t unicode) {
  return {InputEvent::Kind::Key, {flags, ch, vk, 0, unicode}};
}
// Characters come with their code page 437 byte and, as typed, in Unicode.
InputEvent chr(std::uint16_t ch) {
  return key(KC_CHAR, ch, 0, cp437::toUnicode(static_cast<std::uint8_t>(ch)));
}
InputEvent ctrl(std::uint16_t ch, std::uint16_t more = 0) {
  return key(KC_CHAR | KC_CTRL | more, ch, 0, cp437::toUnicode(static_cast<std::uint8_t>(ch)));
}
InputEvent alt(std::uint16_t ch) {
  return key(KC_CHAR | KC_ALT, ch, 0, cp437::toUnicode(static_cast<std::uint8_t>(ch)));
}
// A character code page 437 does not have: no byte, only its Unicode value.
InputEvent uni(char32_t unicode, std::uint16_t mods = 0) {
  return key(KC_CHAR | mods, 0, 0, unicode);
}
InputEvent vkey(std::uint16_t vk, std::uint16_t mods = 0) {
  return key(KC_VIRTUALKEY | mods, 0, vk, 0);
}
// Keys that are virtual keys and characters at once.
InputEvent vchar(std::uint16_t vk, std::uint16_t ch, std::uint16_t mods = 0) {
  return key(KC_VIRTUALKEY | KC_CHAR | mods, ch, vk, ch);
}
using Mouse = pm::MouseEvent;
InputEvent mouse(Mouse::Action action, std::uint8_t button, int col, int row,
                 std::uint16_t mods = 0) {
  InputEvent e{InputEvent::Kind::Mouse};
  e.mouse = {action, button, mods, col, row};
  return e;
}
InputEvent click(int col, int row, std::uint16_t mods = 0) {
  return mouse(Mouse::Action::Press, Mouse::kLeft, col, row, mods);
}
constexpr auto kPress = Mouse::Action::Press;
constexpr auto kRelease = Mouse::Action::Release;
constexpr auto kMotion = Mouse::Action::Motion;

const InputEvent kEnter = vchar(VK_NEWLINE, '\r');
const InputEvent kEsc = vchar(VK_ESC, 0x1B);
const InputEvent kTab = vchar(VK_TAB, '\t');
const InputEvent kBackTab = vkey(VK_BACKTAB, KC_SHIFT);
const InputEvent kBackspace = vchar(VK_BACKSPACE, 0x08);

struct Case {
  const char* name;
  std::string bytes;
  std::vector<InputEvent> events;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // text, in code page 437
      {"letter", "a", {chr('a')}},
      {"capital", "Z", {chr('Z')}},
      {"two letters", "ab", {chr('a'), chr('b')}},
      {"space", " ", {vchar(VK_SPACE, ' ')}},
      {"u umlaut", "\xC3\xBC", {chr(0x81)}},
      {"U umlaut", "\xC3\x9C", {chr(0x9A)}},
      {"sharp s", "\xC3\x9F", {chr(0xE1)}},
      {"outside the code page", "\xE2\x82\xAC", {uni(U'\u20AC')}},
      {"wide, outside the code page", "\xE6\x97\xA5", {uni(U'\u65E5')}},
      {"outside the basic plane", "\xF0\x9F\x98\x80", {uni(U'\U0001F600')}},
      {"C1 control in UTF-8", "\xC2\x85", {}},
      {"invalid UTF-8",
       "\xFF"
       "a",
       {chr('a')}},
      // keys with a control code of their own
      {"CR", "\r", {kEnter}},
      {"LF", "\n", {kEnter}},
      {"tab", "\t", {kTab}},
      {"DEL", "\x7F", {kBackspace}},
      {"BS", "\x08", {kBackspace}},
      {"shift tab", "\x1B[Z", {kBackTab}},
      // Ctrl+letter and the other control codes, which raw mode hands over as keys
      {"ctrl a", "\x01", {ctrl('a')}},
      {"ctrl c", "\x03", {ctrl('c')}},
      {"ctrl y", "\x19", {ctrl('y')}},
      {"ctrl z", "\x1A", {ctrl('z')}},
      {"ctrl backslash", "\x1C", {ctrl('\\')}},
      {"NUL is ctrl space", std::string(1, '\0'), {vchar(VK_SPACE, ' ', KC_CTRL)}},
      // cursor and editing keys, CSI and SS3 forms
      {"up", "\x1B[A", {vkey(VK_UP)}},
      {"down ss3", "\x1BOB", {vkey(VK_DOWN)}},
      {"right", "\x1B[C", {vkey(VK_RIGHT)}},
      {"left ss3", "\x1BOD", {vkey(VK_LEFT)}},
      {"ctrl right", "\x1B[1;5C", {vkey(VK_RIGHT, KC_CTRL)}},
      {"shift left", "\x1B[1;2D", {vkey(VK_LEFT, KC_SHIFT)}},
      {"alt up", "\x1B[1;3A", {vkey(VK_UP, KC_ALT)}},
      {"meta up", "\x1B[1;9A", {vkey(VK_UP, KC_ALT)}},
      {"home", "\x1B[H", {vkey(VK_HOME)}},
      {"home ss3", "\x1BOH", {vkey(VK_HOME)}},
      {"home vt", "\x1B[1~", {vkey(VK_HOME)}},
      {"home rxvt", "\x1B[7~", {vkey(VK_HOME)}},
      {"end", "\x1B[F", {vkey(VK_END)}},
      {"end ss3", "\x1BOF", {vkey(VK_END)}},
      {"end vt", "\x1B[4~", {vkey(VK_END)}},
      {"end rxvt", "\x1B[8~", {vkey(VK_END)}},
      {"ctrl end", "\x1B[1;5F", {vkey(VK_END, KC_CTRL)}},
      {"delete", "\x1B[3~", {vkey(VK_DELETE)}},
      {"shift delete", "\x1B[3;2~", {vkey(VK_DELETE, KC_SHIFT)}},
      {"F1 ss3", "\x1BOP", {vkey(VK_F1)}},
      {"F1 linux", "\x1B[[A", {vkey(VK_F1)}},
      {"F10", "\x1B[21~", {vkey(VK_F10)}},
      {"shift F10", "\x1B[21;2~", {vkey(VK_F10, KC_SHIFT)}},
      {"F12", "\x1B[24~", {vkey(VK_F12)}},
      {"ctrl F12", "\x1B[24;5~", {vkey(VK_F12, KC_CTRL)}},
      {"keypad enter", "\x1BOM", {kEnter}},
      // ESC before a key is Alt
      {"alt a",
       "\x1B"
       "a",
       {alt('a')}},
      {"alt A",
       "\x1B"
       "A",
       {alt('A')}},
      {"alt umlaut", "\x1B\xC3\xBC", {alt(0x81)}},
      {"alt enter", "\x1B\r", {vchar(VK_NEWLINE, '\r', KC_ALT)}},
      {"alt backspace", "\x1B\x7F", {vchar(VK_BACKSPACE, 0x08, KC_ALT)}},
      {"ctrl alt a", "\x1B\x01", {ctrl('a', KC_ALT)}},
      {"two escapes", "\x1B\x1B", {kEsc, kEsc}},
      // xterm modifyOtherKeys and CSI u
      {"ctrl esc mok", "\x1B[27;5;27~", {vchar(VK_ESC, 0x1B, KC_CTRL)}},
      {"ctrl esc csi u", "\x1B[27;5u", {vchar(VK_ESC, 0x1B, KC_CTRL)}},
      {"ctrl a mok", "\x1B[27;5;97~", {ctrl('a')}},
      {"ctrl shift A mok", "\x1B[27;6;65~", {ctrl('A', KC_SHIFT)}},
      {"ctrl shift A csi u", "\x1B[65;6u", {ctrl('A', KC_SHIFT)}},
      {"ctrl shift a csi u", "\x1B[97;6u", {ctrl('a', KC_SHIFT)}},
      {"ctrl u umlaut", "\x1B[27;5;252~", {ctrl(0x81)}},
      {"ctrl shift U umlaut", "\x1B[220;6u", {ctrl(0x9A, KC_SHIFT)}},
      {"shifted letter only", "\x1B[27;2;65~", {chr('A')}},
      {"alt letter mok", "\x1B[27;3;120~", {alt('x')}},
      {"ctrl enter", "\x1B[27;5;13~", {vchar(VK_NEWLINE, '\r', KC_CTRL)}},
      {"shift tab mok", "\x1B[27;2;9~", {kBackTab}},
      {"csi u outside the code page", "\x1B[8364;5u", {uni(U'\u20AC', KC_CTRL)}},
      {"csi u surrogate", "\x1B[55296;5u", {}},
      {"alt outside the code page", "\x1B\xE2\x82\xAC", {uni(U'\u20AC', KC_ALT)}},
      {"csi u with sub-parameters", "\x1B[97:65;5u", {ctrl('a')}},
      {"ctrl [ as modifyOtherKeys", "\x1B[27;5;91~", {ctrl('[')}},
      {"ctrl space as csi u", "\x1B[32;5u", {vchar(VK_SPACE, ' ', KC_CTRL)}},
      {"alt umlaut", "\x1B\xC3\xA4", {alt(0x84)}},
      // mouse
      {"sgr click", "\x1B[<0;5;3M", {click(4, 2)}},
      {"sgr click with ctrl", "\x1B[<16;1;1M", {click(0, 0, KC_CTRL)}},
      {"sgr click with shift and alt", "\x1B[<12;1;1M", {click(0, 0, KC_SHIFT | KC_ALT)}},
      {"sgr release", "\x1B[<0;5;3m", {mouse(kRelease, Mouse::kLeft, 4, 2)}},
      {"sgr middle button", "\x1B[<1;5;3M", {mouse(kPress, Mouse::kMiddle, 4, 2)}},
      {"sgr right button", "\x1B[<2;5;3M", {mouse(kPress, Mouse::kRight, 4, 2)}},
      {"sgr wheel up", "\x1B[<64;5;3M", {mouse(kPress, Mouse::kWheelUp, 4, 2)}},
      {"sgr wheel down with ctrl",
       "\x1B[<81;5;3M",
       {mouse(kPress, Mouse::kWheelDown, 4, 2, KC_CTRL)}},
      {"sgr sideways wheel", "\x1B[<66;5;3M", {}},
      {"sgr drag", "\x1B[<32;6;3M", {mouse(kMotion, Mouse::kLeft, 5, 2)}},
      {"sgr middle drag with shift",
       "\x1B[<37;6;3M",
       {mouse(kMotion, Mouse::kMiddle, 5, 2, KC_SHIFT)}},
      {"sgr motion without a button", "\x1B[<35;6;3M", {mouse(kMotion, Mouse::kNoButton, 5, 2)}},
      {"sgr button past the fifth", "\x1B[<128;5;3M", {}},
      {"x10 click", "\x1B[M !\"", {click(0, 1)}},
      {"x10 release", "\x1B[M#!\"", {mouse(kRelease, Mouse::kNoButton, 0, 1)}},
      {"x10 wheel", "\x1B[Ma!\"", {mouse(kPress, Mouse::kWheelDown, 0, 1)}},
      {"stray paste end", "\x1B[201~x", {chr('x')}},
      // sequences that are not keys are swallowed, and what follows them still counts
      {"unknown tilde", "\x1B[99~x", {chr('x')}},
      {"device attributes", "\x1B[?1;2cx", {chr('x')}},
      {"sequence then text", "\x1B[Ax", {vkey(VK_UP), chr('x')}},
      {"broken sequence", "\x1B[1\x01", {ctrl('a')}},
  };
  return table;
}

std::string show(const std::vector<InputEvent>& events) {
  std::string s;
  for (const InputEvent& e : events) {
    if (e.kind == InputEvent::Kind::Mouse) {
      const Mouse& m = e.mouse;
      s += "mouse(a=" + std::to_string(static_cast<int>(m.action)) +
           " b=" + std::to_string(m.button) + " f=" + std::to_string(m.flags) + " " +
           std::to_string(m.col) + "," + std::to_string(m.row) + ") ";
    } else if (e.kind == InputEvent::Kind::Paste) {
      s += "paste ";
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "key(f=%#x ch=%#x vk=%#x u=%#x) ", e.key.flags, e.key.ch,
                    e.key.vk, static_cast<unsigned>(e.key.unicode));
      s += buf;
    }
  }
  return s;
}

// Feeds the bytes as one read, then lets any waiting sequence time out.
std::vector<InputEvent> decodeAll(const std::string& bytes) {
  InputDecoder decoder;
  std::vector<InputEvent> out;
  decoder.feed(bytes, out);
  decoder.expire(out);
  EXPECT_FALSE(decoder.waiting());
  return out;
}

TEST(KeyDecoder, TableOfSequences) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(decodeAll(c.bytes)), show(c.events));
  }
}

// Where the locale names an 8-bit set, every byte is a character of that set: no byte waits for a
// UTF-8 continuation, and a byte the set does not have is dropped (shown here with the C
// locale's ASCII, the one such set every machine has). Keys and sequences decode as in UTF-8.
TEST(KeyDecoder, NonUtf8LocaleTakesOneBytePerCharacter) {
  const std::vector<Case> table = {
      {"letter", "a", {chr('a')}},
      {"byte outside the locale",
       "\xC3\xBC"
       "b",
       {chr('b')}},
      {"ctrl a", "\x01", {ctrl('a')}},
      {"alt x", "\x1Bx", {alt('x')}},
      {"up", "\x1B[A", {vkey(VK_UP)}},
      {"csi u outside the code page", "\x1B[8364;5u", {uni(U'\u20AC', KC_CTRL)}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(term::decodeInput("\xC3", false).status, DecodeStatus::Complete);
    InputDecoder decoder(false);
    std::vector<InputEvent> out;
    decoder.feed(c.bytes, out);
    decoder.expire(out);
    EXPECT_EQ(show(out), show(c.events));
  }
}

// A sequence cut anywhere waits for the rest and then decodes as if it came in one piece; a
// complete key never waits for the timeout.
TEST(KeyDecoder, SequencesCutAtEveryByte) {
  for (const Case& c : cases()) {
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      InputDecoder decoder;
      std::vector<InputEvent> out;
      decoder.feed(c.bytes.substr(0, cut), out);
      decoder.feed(c.bytes.substr(cut), out);
      const bool trailingEsc = c.bytes.back() == '\x1B';
      EXPECT_EQ(decoder.waiting(), trailingEsc);
      decoder.expire(out);
      EXPECT_EQ(show(out), show(c.events));
    }
  }
}

TEST(KeyDecoder, PartialSequencesWait) {
  const std::vector<std::string> partials = {"\x1B",       "\x1B[",       "\x1B[1;5", "\x1BO",
                                             "\x1B[27;5;", "\x1B[<0;5;3", "\x1B[M !", "\xC3",
                                             "\xE2\x82",   "\x1B\xC3",    "\x1B[["};
  for (const std::string& p : partials) {
    SCOPED_TRACE(testing::PrintToString(p));
    EXPECT_EQ(term::decodeInput(p).status, DecodeStatus::Partial);
    InputDecoder decoder;
    std::vector<InputEvent> out;
    decoder.feed(p, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.waiting());
  }
}

// After the escape timeout a waiting ESC is the Esc key and the bytes after it count on their
// own; a cut-off character is dropped.
TEST(KeyDecoder, EscapeTimeoutSettlesWhatWaits) {
  const std::vector<Case> expired = {
      {"lone esc", "\x1B", {kEsc}},
      {"esc bracket", "\x1B[", {kEsc, chr('[')}},
      {"esc O", "\x1BO", {kEsc, chr('O')}},
      {"cut-off csi", "\x1B[1;5", {kEsc, chr('['), chr('1'), chr(';'), chr('5')}},
      {"cut-off character", "\xC3", {}},
      {"text then esc", "ab\x1B", {chr('a'), chr('b'), kEsc}},
  };
  for (const Case& c : expired) {
    SCOPED_TRACE(c.name);
    InputDecoder decoder;
    std::vector<InputEvent> out;
    decoder.feed(c.bytes, out);
    EXPECT_TRUE(decoder.waiting());
    decoder.expire(out);
    EXPECT_FALSE(decoder.waiting());
    EXPECT_EQ(show(out), show(c.events));
  }
}

// A sequence too long for any key is dropped whole, up to its final byte, however the reads cut
// it: none of it becomes typed text, and none of it is kept waiting.
TEST(KeyDecoder, OverlongSequenceIsDroppedWholeNotKept) {
  const std::string overlong = "\x1B[" + std::string(200, '1') + ";2 x";
  for (std::size_t piece : {overlong.size(), std::size_t{1}, std::size_t{7}, std::size_t{33}}) {
    SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes");
    InputDecoder decoder;
    std::vector<InputEvent> out;
    for (std::size_t at = 0; at < overlong.size(); at += piece) {
      decoder.feed(std::string_view(overlong).substr(at, piece), out);
      EXPECT_TRUE(out.empty()) << show(out);
    }
    EXPECT_FALSE(decoder.waiting());
    decoder.feed("y", out);
    decoder.expire(out);
    EXPECT_EQ(show(out), show({chr('y')}));
  }
  // Cut off by a byte that is no part of one, it ends there, and that byte counts on its own
  // (found by the fuzzer: '=' ended it in one read and was dropped in another).
  for (const char* end : {"\r", "=a"}) {
    const std::string cut = "\x1B[" + std::string(40, '1') + end;
    for (std::size_t piece : {cut.size(), std::size_t{1}}) {
      SCOPED_TRACE(testing::PrintToString(end) + " in reads of " + std::to_string(piece));
      InputDecoder decoder;
      std::vector<InputEvent> out;
      for (std::size_t at = 0; at < cut.size(); at += piece)
        decoder.feed(std::string_view(cut).substr(at, piece), out);
      decoder.expire(out);
      EXPECT_EQ(show(out), show(decodeAll(end)));
    }
  }
}

// Random bytes in random pieces: no crash, every step makes progress, nothing waits for ever,
// and every event is well formed.
TEST(KeyDecoder, RandomInput) {
  std::mt19937 rng(20261216);
  // Bias towards the bytes that start and fill sequences.
  const std::string alphabet = "\x1B\x1B\x1B[[O;<~u0123456789MmAZ\x7F\r\t\xC3\xBC\xE2\x82\x01";
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    const int length = static_cast<int>(rng() % 200);
    for (int i = 0; i < length; ++i) {
      input += (rng() % 2) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() & 0xFF);
    }
    for (std::size_t at = 0; at < input.size();) {
      const std::string_view rest = std::string_view(input).substr(at);
      const term::DecodeResult r = term::decodeExpired(rest);
      ASSERT_EQ(r.status, DecodeStatus::Complete);
      ASSERT_GE(r.length, 1u);
      ASSERT_LE(r.length, rest.size());
      const term::DecodeResult live = term::decodeInput(rest);
      ASSERT_NE(live.status, DecodeStatus::NotMine);
      if (live.status == DecodeStatus::Complete) {
        ASSERT_GE(live.length, 1u);
      }
      at += r.length;
    }
    InputDecoder decoder;
    std::vector<InputEvent> out;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t piece = 1 + rng() % 16;
      decoder.feed(std::string_view(input).substr(at, piece), out);
      at += piece;
    }
    decoder.expire(out);
    ASSERT_FALSE(decoder.waiting());
    for (const InputEvent& e : out) {
      if (e.kind == InputEvent::Kind::Mouse) {
        ASSERT_GE(e.mouse.col, 0);
        ASSERT_GE(e.mouse.row, 0);
      } else {
        ASSERT_NE(e.key.flags & (KC_CHAR | KC_VIRTUALKEY), 0);
      }
    }
  }
}

// A C or POSIX locale says nothing of the terminal, so what the person types is read as the
// UTF-8 terminals send: umlauts arrive, also with Alt.
TEST(KeyDecoder, TypedUtf8ArrivesUnderTheCLocale) {
  for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
    EXPECT_TRUE(term::terminalSendsUtf8());
    InputDecoder decoder(term::terminalSendsUtf8());
    std::vector<InputEvent> out;
    decoder.feed("\xC3\xA4\xC3\xB6\xC3\xBC\x1B\xC3\x9C\xE2\x82\xAC", out);
    EXPECT_EQ(show(out), show({chr(0x84), chr(0x94), chr(0x81), alt(0x9A), uni(U'\u20AC')}));
  }
  std::setlocale(LC_CTYPE, "C");
}

// A bracketed paste is one event with its bytes, whatever they hold (keys, the window list's
// F12 and Ctrl+Esc, a start of the end marker, a new start marker), cut at any byte; what comes
// after its end decodes as keys again. It never waits for the escape timeout.
TEST(KeyDecoder, BracketedPasteIsOneEventNeverKeys) {
  struct PasteCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> pastes;  // one per paste event, in order
    std::vector<InputEvent> keys;     // the key events beside them
  };
  const std::vector<PasteCase> table = {
      {"text", "\x1B[200~hello\x1B[201~", {"hello"}, {}},
      {"empty", "\x1B[200~\x1B[201~", {""}, {}},
      {"keys inside",
       "\x1B[200~a\r\x03\x1B[24~\x1B\x1B[A\xC3\xBC\x1B[201~",
       {"a\r\x03\x1B[24~\x1B\x1B[A\xC3\xBC"},
       {}},
      {"end marker begun", "\x1B[200~x\x1B[201\x1B[20y\x1B[201~", {"x\x1B[201\x1B[20y"}, {}},
      {"start inside", "\x1B[200~\x1B[200~z\x1B[201~", {"\x1B[200~z"}, {}},
      {"keys around", "a\x1B[200~pw\x1B[201~\x1B[Ab", {"pw"}, {chr('a'), vkey(VK_UP), chr('b')}},
      {"two", "\x1B[200~one\x1B[201~\x1B[200~two\x1B[201~", {"one", "two"}, {}},
  };
  for (const PasteCase& c : table) {
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      InputDecoder decoder;
      std::vector<InputEvent> out;
      decoder.feed(c.bytes.substr(0, cut), out);
      decoder.feed(c.bytes.substr(cut), out);
      EXPECT_FALSE(decoder.waiting());
      std::vector<std::string> pastes;
      std::vector<InputEvent> keys;
      for (const InputEvent& e : out) {
        if (e.kind == InputEvent::Kind::Paste) {
          pastes.emplace_back(decoder.pasteText(e));
        } else {
          keys.push_back(e);
        }
      }
      EXPECT_EQ(pastes, c.pastes);
      EXPECT_EQ(show(keys), show(c.keys));
      decoder.wipePastes();
      for (const InputEvent& e : out) EXPECT_EQ(decoder.pasteText(e), "");
    }
  }
}

// A paste under way takes no escape timeout: its bytes stay text until the end marker comes, also
// when a read stops right after an ESC; a paste too long keeps its first bytes.
TEST(KeyDecoder, PasteWaitsForItsEnd) {
  InputDecoder decoder;
  std::vector<InputEvent> out;
  decoder.feed("\x1B[200~abc\x1B", out);
  EXPECT_FALSE(decoder.waiting()) << "no escape timer while pasting";
  decoder.expire(out);
  EXPECT_TRUE(out.empty());
  const std::string big(InputDecoder::kMaxPaste, 'x');
  decoder.feed("[A" + big, out);
  decoder.feed("\x1B[201~q", out);
  ASSERT_EQ(out.size(), 2u);
  const std::string_view text = decoder.pasteText(out[0]);
  EXPECT_EQ(text.size(), InputDecoder::kMaxPaste);
  EXPECT_EQ(text.substr(0, 6), "abc\x1B[A");
  EXPECT_EQ(show({out[1]}), show({chr('q')}));
}

}  // namespace
