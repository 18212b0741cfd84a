// Entry fields: editing keys, the 31-character limit, horizontal scrolling, masked drawing, the
// mouse as clicks and pastes kept out, and the wiping of replaced text.
#include <atomic>
#include <cstring>

#include "platform/pm/window.h"
#include "tests/pm/pm_test.h"
#include "tests/support/logon_like_dialog.h"

namespace pmtest {
namespace {

constexpr ULONG kWide = 401, kMasked = 402, kNarrow = 403;

// Template order is also Tab order: wide, masked, narrow, then back to wide. The labels are no tab
// stops. The counts of Tab presses in focusOn rest on this.
const DLGTITEM kItems[] = {
    // 116 units: 29 columns, 27 of them for text inside the margin.
    testsupport::logonUserField(kWide),
    testsupport::logonPasswordField(kMasked),
    // 20 units: 5 columns, no margin, no scrolling.
    {WC_ENTRYFIELD, kNarrow, "", 89, 13, 20, 11, WS_VISIBLE | WS_TABSTOP, 0},
    // Labels in the bottom row, one per alignment, each 40 units (10 columns) wide.
    {WC_STATIC, 404, "links", 4, 13, 40, 8, WS_VISIBLE | SS_TEXT | DT_LEFT, 0},
    {WC_STATIC, 405, "mitte", 44, 13, 40, 8, WS_VISIBLE | SS_TEXT | DT_CENTER, 0},
    {WC_STATIC, 406, "rechts", 120, 13, 40, 8, WS_VISIBLE | SS_TEXT | DT_RIGHT, 0},
};
// The 6 is the length of kItems, written by hand, so it must change with the array.
const DLGTEMPLATE kDialogs[] = {{400, testsupport::logonLikeFrame(400, "Felder"), kItems, 6}};
const RESOURCETABLE kResources = {kDialogs, 1, nullptr, 0, nullptr, 0};
// Registered during static initialisation, so the template exists before a test opens dialog 400.
// The fixture checks the result.
const BOOL kAdded = WinAddProgramResources(&kResources);

MRESULT FieldsProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_INITDLG) {  // centred, as the logon dialog is
    // SWP_MOVE alone applies the position and leaves the size, so the two zeros count for nothing.
    // The row and column constants below hold only for this position.
    WinSetWindowPos(hwnd, HWND_TOP, 92, 112, 0, 0, SWP_MOVE);
    // FALSE leaves the first focus to the dialog manager, which gives it to the first tab stop,
    // kWide.
    return MRFROMLONG(FALSE);
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Screen rows counted from 0 at the top. The labels share kNarrowRow with the narrow field.
constexpr int kWideRow = 9, kMaskedRow = 12, kNarrowRow = 14;
constexpr int kTextCol = 35;  // first text column of the wide and masked fields

// The dialog runs its modal loop on a thread of its own, while the test thread sends input and
// reads windows and screen from outside. Input is handled later than it is sent, so a test must
// wait for an effect before it checks one.
class EntryTest : public ::testing::Test {
 protected:
  EntryTest()
      : dialog_([this](HAB, HMQ) {
          WinDlgBox(HWND_DESKTOP, NULLHANDLE, FieldsProc, NULLHANDLE, 400, nullptr);
          ended_ = true;
          screen().invalidate();
        }) {
    EXPECT_TRUE(kAdded);
    EXPECT_TRUE(screen().waitForText("Felder"));
    // Asked only once the title is on the screen, since before that the dialog need not be the
    // active window.
    frame_ = WinQueryActiveWindow(HWND_DESKTOP);
  }
  ~EntryTest() override {
    // FieldsProc passes Esc's command on to WinDefDlgProc, which dismisses the dialog. The wait
    // keeps the fixture alive until the thread has written ended_ through its captured pointer.
    screen().key(VK_ESC);
    EXPECT_TRUE(eventually([this] { return ended_.load(); }));
  }
  HWND field(ULONG id) { return WinWindowFromID(frame_, id); }
  std::string text(ULONG id) {
    // 64 bytes hold the 31 characters a field keeps and the terminator, so no text is cut here.
    char buffer[64];
    const LONG n = WinQueryWindowText(field(id), sizeof buffer, buffer);
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Moves the focus to `id` with Tab and waits until it is there, so every key typed before
  // has been handled.
  void focusOn(ULONG id) {
    // With three tab stops, two Tabs reach any field from any other. If the focus is already on
    // `id`, no key is sent and nothing is waited for.
    for (int i = 0; i < 3 && WinQueryFocus(HWND_DESKTOP) != field(id); ++i) {
      const HWND before = WinQueryFocus(HWND_DESKTOP);
      screen().key(VK_TAB);
      // Waiting for each move keeps the loop from reading a stale focus and tabbing past the
      // field. A failed ASSERT leaves only this helper, not the calling test.
      ASSERT_TRUE(eventually([&] { return WinQueryFocus(HWND_DESKTOP) != before; }));
    }
  }
  // Skips r line ends in the screen text and returns what follows up to the next one. r must be a
  // row that is on the screen.
  std::string row(int r) {
    const std::string all = screen().text();
    std::size_t start = 0;
    for (int i = 0; i < r; ++i) start = all.find('\n', start) + 1;
    return all.substr(start, all.find('\n', start) - start);
  }

  // Members are initialised in this order, so dialog_ stays last: its thread writes ended_, which
  // must exist by then.
  std::atomic<bool> ended_{false};
  HWND frame_ = NULLHANDLE;
  QueueThread dialog_;
};

// `text` is only a pointer, so the string behind it must outlive the case.
struct EditCase {
  const char* name;
  std::vector<pm::KeyEvent> keys;
  const char* text;
  int cursor;  // cursor column after the keys, from the first text column
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

pm::KeyEvent vk(USHORT key) { return pm::KeyEvent{KC_VIRTUALKEY, 0, key}; }
std::vector<pm::KeyEvent> chars(const char* s) {
  std::vector<pm::KeyEvent> keys;
  // The cast keeps a character above 0x7F from turning negative where char is signed.
  for (; *s; ++s) keys.push_back(pm::KeyEvent{KC_CHAR, static_cast<std::uint8_t>(*s), 0});
  return keys;
}
// Lets a case join typed text and virtual keys in one expression, in the order they are pressed.
std::vector<pm::KeyEvent> operator+(std::vector<pm::KeyEvent> a,
                                    const std::vector<pm::KeyEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Editing : public EntryTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(Editing, KeysEditTheText) {
  const EditCase& c = GetParam();
  ASSERT_EQ(WinQueryFocus(HWND_DESKTOP), field(kWide));
  for (const pm::KeyEvent& key : c.keys) screen().press(key);
  // The Tab queues behind the case's keys, so once the focus has moved they have all been handled
  // and the text is final.
  focusOn(kMasked);
  EXPECT_EQ(text(kWide), c.text);
  focusOn(kWide);  // round the tab stops back: the field kept its insertion point
  EXPECT_EQ(screen().cursor(), (pm::Cursor{true, kTextCol + c.cursor, kWideRow}));
}

// At namespace scope because the cases keep its c_str().
const std::string k31(31, 'a');

// In "Insert", two Lefts after "abc" put the insertion point at 1, and X moves it to 2. In
// "LimitIs31" the point is at 31, but the field has scrolled by 5, so the cursor shows in column
// 26, the last of 27.
INSTANTIATE_TEST_SUITE_P(
    Entry, Editing,
    ::testing::Values(
        EditCase{"Insert", chars("abc") + std::vector{vk(VK_LEFT), vk(VK_LEFT)} + chars("X"),
                 "aXbc", 2},
        EditCase{"HomeDelete", chars("abc") + std::vector{vk(VK_HOME), vk(VK_DELETE)}, "bc", 0},
        EditCase{"Backspace", chars("abc") + std::vector{vk(VK_LEFT), vk(VK_BACKSPACE)}, "ac", 1},
        EditCase{"BackspaceAtStart", chars("abc") + std::vector{vk(VK_HOME), vk(VK_BACKSPACE)},
                 "abc", 0},
        EditCase{"DeleteAtEnd", chars("abc") + std::vector{vk(VK_DELETE), vk(VK_RIGHT)}, "abc", 3},
        EditCase{"EmptyField", {vk(VK_BACKSPACE), vk(VK_DELETE), vk(VK_LEFT), vk(VK_END)}, "", 0},
        EditCase{"EndAfterHome", chars("ab") + std::vector{vk(VK_HOME), vk(VK_END)} + chars("c"),
                 "abc", 3},
        EditCase{"SpaceIsText",
                 chars("a") + std::vector{pm::KeyEvent{KC_CHAR | KC_VIRTUALKEY, ' ', VK_SPACE}} +
                     chars("b"),
                 "a b", 3},
        EditCase{"CtrlAndAltAreNotText",
                 chars("a") + std::vector{pm::KeyEvent{KC_CHAR | KC_CTRL, 'b', 0},
                                          pm::KeyEvent{KC_CHAR | KC_ALT, 'c', 0}},
                 "a", 1},
        EditCase{"LimitIs31", chars(std::string(40, 'a').c_str()), k31.c_str(), 27 - 1},
        EditCase{"FullFieldRefusesInsertion",
                 chars(k31.c_str()) + std::vector{vk(VK_HOME)} + chars("b"), k31.c_str(), 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(EntryTest, LongTextScrollsToKeepTheCursorVisible) {
  screen().type("0123456789abcdefghijklmnopqrstu");  // 31 characters, 27 columns
  // The round trip makes sure the typing is done and brings the cursor back before the row is
  // read.
  focusOn(kMasked);
  focusOn(kWide);
  // The insertion point after the last character sits in the last text column.
  EXPECT_NE(row(kWideRow).find("[56789abcdefghijklmnopqrstu ]"), std::string::npos)
      << row(kWideRow);
  screen().key(VK_HOME);
  // Home moves no focus, so the redrawn row itself is awaited.
  ASSERT_TRUE(eventually(
      [&] { return row(kWideRow).find("[0123456789abcdefghijklmnopq]") != std::string::npos; }));
  EXPECT_EQ(screen().cursor().col, kTextCol);
}

TEST_F(EntryTest, MaskedFieldShowsOneStarPerCharacter) {
  focusOn(kMasked);
  // The space must become a star too: seven characters, seven stars, cursor seven columns on.
  screen().type("geh eim");
  ASSERT_TRUE(eventually([&] { return text(kMasked) == "geh eim"; }));
  EXPECT_NE(row(kMaskedRow).find("[*******"), std::string::npos) << row(kMaskedRow);
  EXPECT_EQ(screen().text().find("geh"), std::string::npos);
  EXPECT_EQ(screen().cursor(), (pm::Cursor{true, kTextCol + 7, kMaskedRow}));
}

TEST_F(EntryTest, FieldWithoutAutoscrollTakesOnlyWhatFits) {
  focusOn(kNarrow);
  screen().type("abcdefg");
  focusOn(kWide);
  // The width is the limit here, not 31: five columns without a margin keep five of the seven
  // letters.
  EXPECT_EQ(text(kNarrow), "abcde");
}

TEST_F(EntryTest, SetWindowTextReplacesAndCuts) {
  WinSetWindowText(field(kWide), "vorher");
  EXPECT_EQ(text(kWide), "vorher");
  WinSetWindowText(field(kWide), std::string(35, 'z').c_str());
  EXPECT_EQ(text(kWide), std::string(31, 'z'));
  char small[4];
  // A buffer of 4 takes three characters and the terminator, and the returned length leaves the
  // terminator out.
  EXPECT_EQ(WinQueryWindowText(field(kWide), 4, small), 3);
  EXPECT_STREQ(small, "zzz");
}

TEST_F(EntryTest, ClickPlacesTheCursorAndTakesTheFocus) {
  screen().type("abcdef");
  // The focus is moved away first, so that the click has to bring it back.
  focusOn(kMasked);
  // Two columns into the text lies between b and c, which is where X must land.
  screen().click(kTextCol + 2, kWideRow);
  ASSERT_TRUE(eventually([&] { return WinQueryFocus(HWND_DESKTOP) == field(kWide); }));
  screen().type("X");
  ASSERT_TRUE(eventually([&] { return text(kWide) == "abXcdef"; }));
  // A click past the end puts the cursor at the end.
  screen().click(kTextCol + 20, kWideRow);
  screen().type("Y");
  ASSERT_TRUE(eventually([&] { return text(kWide) == "abXcdefY"; }));
}

// The mouse reaches a dialog as clicks only, and a paste never reaches it: pasted text is no
// keys, least of all into a password field.
TEST_F(EntryTest, MouseIsClicksAndPastesNeverTypeIntoAField) {
  using M = pm::MouseEvent;
  focusOn(kMasked);
  screen().mouse(M{M::Action::Press, M::kRight, 0, kTextCol, kWideRow});
  screen().mouse(M{M::Action::Press, M::kWheelUp, 0, kTextCol, kWideRow});
  // The letter is a probe: it lands in the masked field only if the right button and the wheel
  // over the wide field left the focus alone.
  screen().type("p");
  ASSERT_TRUE(eventually([&] { return text(kMasked) == "p"; }));
  screen().paste("geheim\n");
  // Typed after the paste, so an exact "pw" proves that nothing of the paste came between.
  screen().type("w");
  ASSERT_TRUE(eventually([&] { return text(kMasked) == "pw"; })) << text(kMasked);
  EXPECT_FALSE(ended_) << "the paste's line end pressed no button";
  screen().mouse(M{M::Action::Press, M::kLeft, 0, kTextCol, kWideRow});
  ASSERT_TRUE(eventually([&] { return WinQueryFocus(HWND_DESKTOP) == field(kWide); }));
  screen().mouse(M{M::Action::Release, M::kLeft, 0, kTextCol, kWideRow});
  screen().type("X");
  ASSERT_TRUE(eventually([&] { return text(kWide) == "X"; })) << text(kWide);
  EXPECT_EQ(text(kMasked), "pw");
}

TEST_F(EntryTest, StaticTextAlignsWithinItsColumns) {
  // Labels on columns 12..21, 22..31 and 41..50; the narrow field (34..38) is empty.
  const pm::CellGrid g = screen().grid();
  std::string shown;
  for (int col = 0; col < 68; ++col) shown += static_cast<char>(g.at(col, kNarrowRow).ch);
  std::string expected(68, ' ');
  expected[11] = expected[67] = '\xBA';
  // Each label has 10 columns: "mitte" leaves 5 free and starts 2 in, at 24, while "rechts" ends
  // at 50 and so starts at 45.
  expected.replace(12, 5, "links").replace(24, 5, "mitte").replace(45, 6, "rechts");
  EXPECT_EQ(shown, expected);
  // An empty field reads as blanks in the text above, so only its style shows that it is drawn
  // there.
  EXPECT_EQ(g.at(34, kNarrowRow).style, pm::Style::Field);
}

TEST(EntryText, ReplacedTextLeavesNothingBehind) {
  pm::EntryText text;
  text.assign("geheimespasswort");
  text.assign("ab");
  EXPECT_EQ(text.length, 2);
  EXPECT_EQ(std::string(text.chars.data()), "ab");
  // Checks the whole buffer, not just up to the terminator, since the tail of a longer old text
  // would lie beyond it.
  for (std::size_t i = 2; i < text.chars.size(); ++i) EXPECT_EQ(text.chars[i], '\0') << i;
  text.wipe();
  for (char c : text.chars) EXPECT_EQ(c, '\0');
}

}  // namespace
}  // namespace pmtest
