// The desktop channel's codec over a real socket pair: every kind survives the trip, the pty's
// descriptor arrives close-on-exec, and packets of any other shape are dropped with what they
// carried.
#include "platform/ses/desktop_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/util/packet_socket.h"

namespace {

using ses::desktop::Kind;
using ses::desktop::Message;
using ses::desktop::Received;

// Packets built by hand hold plain 32-bit words, and a scoped enum does not convert to one by
// itself.
constexpr auto kGreeting = static_cast<std::uint32_t>(Kind::Greeting);

struct Pair {
  // Packet sockets keep the borders between messages, so one send is one receive. Failure is only
  // recorded, because ASSERT cannot be used in a constructor.
  Pair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    service.reset(ends[0]);
    shell.reset(ends[1]);
  }
  // Each end is owned separately, so a test can close one with reset() and watch the other report
  // Closed.
  util::UniqueFd service;
  util::UniqueFd shell;
};

// The read end of a pipe is enough wherever a message needs a descriptor, as the tests look only
// at whether it arrives. The write end is closed at once, so the caller owns the only one left.
util::UniqueFd somePipeEnd() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  close(fds[1]);
  return util::UniqueFd(fds[0]);
}

int openDescriptors() {
  int count = 0;
  // F_GETFD fails on a number that is not open, so each open one adds 1. Only numbers below 1024
  // are looked at, enough to compare the count before and after a packet.
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) >= 0;
  return count;
}

// A packet put together by hand: its words, the bytes after them, and whether a descriptor rides
// along.
struct RawPacket {
  const char* what;
  // In the order of the wire: magic, kind, argument. A case may leave words out to make the packet
  // too short.
  std::vector<std::uint32_t> words;
  std::string tail;
  bool withFd;
};

// A raw packet with an optional descriptor, for shapes the encoder never makes.
void sendRaw(int socket, const std::vector<std::uint32_t>& words, const std::string& tail,
             int fd = -1) {
  std::vector<std::uint8_t> bytes;
  // Each word goes out lowest byte first: 0x120 becomes 20 01 00 00.
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  // The kernel passes a duplicate of the descriptor, so the caller still owns its own and has to
  // close it.
  ASSERT_TRUE(util::sendPacket(socket, bytes, fd));
}

TEST(DesktopChannel, EveryKindArrivesAsSent) {
  Pair pair;
  // Of these four kinds only the refusal carries a delay; the others have to arrive with zero.
  const std::vector<std::pair<Kind, std::uint32_t>> statuses = {
      {Kind::LoggedOff, 0}, {Kind::Checking, 0}, {Kind::Refused, 16}, {Kind::SessionFailed, 0}};
  for (const auto& [kind, delay] : statuses) {
    Message m;
    m.kind = kind;
    m.delaySeconds = delay;
    ASSERT_TRUE(ses::desktop::send(pair.service.get(), m));
    Message got;
    ASSERT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Message);
    EXPECT_EQ(got.kind, kind);
    EXPECT_EQ(got.delaySeconds, delay);
    EXPECT_TRUE(got.user.empty());
    EXPECT_FALSE(got.pty);
  }

  Message opened;
  opened.kind = Kind::SessionOpened;
  // The name holds a two-byte UTF-8 letter (C3 B6), so it must pass byte for byte.
  opened.user = "j\xc3\xb6rg";
  opened.pty = somePipeEnd();
  ASSERT_TRUE(ses::desktop::send(pair.service.get(), opened));
  Message got;
  ASSERT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Message);
  EXPECT_EQ(got.kind, Kind::SessionOpened);
  EXPECT_EQ(got.user, "j\xc3\xb6rg");
  ASSERT_TRUE(got.pty);
  // Both descriptors are open in this one process, so a true duplicate has to have another number.
  EXPECT_NE(got.pty.get(), opened.pty.get());
  EXPECT_EQ(fcntl(got.pty.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  Message notice;
  notice.kind = Kind::Notice;
  notice.text = "Warning: your password will expire in 3 days";
  ASSERT_TRUE(ses::desktop::send(pair.service.get(), notice));
  // The same record is used again although it still holds the name and pty of the session, so
  // receive has to clear the fields the new message does not fill.
  ASSERT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Message);
  EXPECT_EQ(got.kind, Kind::Notice);
  EXPECT_EQ(got.text, notice.text);
  EXPECT_TRUE(got.user.empty()) << "nothing left of the message before";
  EXPECT_FALSE(got.pty);

  // Another window of the session: its pty, and a refusal's arg in its own field.
  Message window;
  window.kind = Kind::WindowOpened;
  window.user = "anna";
  window.pty = somePipeEnd();
  ASSERT_TRUE(ses::desktop::send(pair.service.get(), window));
  ASSERT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Message);
  EXPECT_EQ(got.kind, Kind::WindowOpened);
  EXPECT_EQ(got.user, "anna");
  EXPECT_TRUE(got.pty);
  // The argument must land in mostWindows and leave delaySeconds at zero. Zero is tried as well,
  // since it is a valid number here and not a missing one.
  for (const std::uint32_t most : {8u, 0u}) {
    Message refused;
    refused.kind = Kind::WindowRefused;
    refused.mostWindows = most;
    ASSERT_TRUE(ses::desktop::send(pair.service.get(), refused));
    ASSERT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Message);
    EXPECT_EQ(got.kind, Kind::WindowRefused);
    EXPECT_EQ(got.mostWindows, most);
    EXPECT_EQ(got.delaySeconds, 0u);
    EXPECT_FALSE(got.pty);
  }
  // Each refusal has its own field for the argument. A value in the other one makes send fail,
  // where dropping it silently would hide the sender's mistake.
  Message delayAsMost;
  delayAsMost.kind = Kind::WindowRefused;
  delayAsMost.delaySeconds = 8;
  EXPECT_FALSE(ses::desktop::send(pair.service.get(), delayAsMost));
  Message mostAsDelay;
  mostAsDelay.kind = Kind::Refused;
  mostAsDelay.mostWindows = 8;
  EXPECT_FALSE(ses::desktop::send(pair.service.get(), mostAsDelay));

  // The two refused sends have put nothing on the socket. An open but empty channel reports
  // Nothing without blocking; only the closed peer gives Closed.
  EXPECT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Nothing);
  pair.service.reset();
  EXPECT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Closed);
}

// A prompt reaches the desktop as one line of the module's words with its hidden flag; the answer
// comes back byte for byte (empty too), a cancel with nothing; what does not fit is no message.
TEST(DesktopChannel, PromptsAndAnswersCrossAsSentAndNoMore) {
  Pair pair;
  const int on = 1;
  // Requests are read with the sender's credentials, which the kernel attaches only if this option
  // is set on the receiving end.
  ASSERT_EQ(setsockopt(pair.service.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  struct PromptCase {
    bool hidden;
    std::string text;
    std::string shown;
  };
  // In the second case newline and escape leave one space between them, "[2J" stays as ordinary
  // text, the control character U+009B (C2 9B) vanishes, and the letter C3 BC passes. The third
  // case is exactly as long as is allowed.
  const PromptCase prompts[] = {
      {true, "Neues Passwort: ", "Neues Passwort: "},
      {false, "Lieblingsfarbe?\n\x1b[2J\xC2\x9Bok \xC3\xBC", "Lieblingsfarbe? [2Jok \xC3\xBC"},
      {true, std::string(ses::desktop::kMaxText, 'x'), std::string(ses::desktop::kMaxText, 'x')},
  };
  for (const PromptCase& c : prompts) {
    // Raw, so the receiving end shows that it cleans what a sender did not.
    sendRaw(pair.service.get(), {ses::desktop::kMagic, 0x20, c.hidden ? 1u : 0u}, c.text);
    Message got;
    ASSERT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Message);
    EXPECT_EQ(got.kind, Kind::Prompt);
    EXPECT_EQ(got.flag, c.hidden);
    EXPECT_EQ(got.text, c.shown);
  }
  struct AnswerCase {
    bool given;
    std::string answer;
  };
  // An empty answer and a cancel both carry no bytes, so only the flag tells them apart. The third
  // case fills the answer to its limit.
  const AnswerCase answers[] = {{true, "123456"},
                                {true, ""},
                                {true, std::string(ses::desktop::kMaxAnswer, 'a')},
                                {false, ""}};
  for (const AnswerCase& c : answers) {
    Message answer;
    answer.kind = Kind::PromptAnswer;
    answer.flag = c.given;
    ASSERT_TRUE(answer.answer.append(c.answer));
    ASSERT_TRUE(ses::desktop::send(pair.shell.get(), answer)) << c.answer.size();
    Message got;
    // Messages from the shell are read with receiveRequest, those from the service with receive;
    // the lists below show that each refuses the other's kinds.
    ASSERT_EQ(ses::desktop::receiveRequest(pair.service.get(), got), Received::Message);
    EXPECT_EQ(got.kind, Kind::PromptAnswer);
    EXPECT_EQ(got.flag, c.given);
    EXPECT_EQ(got.answer.view(), c.answer);
  }

  // The first case has text on the wire, but nothing is left of it after cleaning, so it counts as
  // a prompt without text. The long one is a single byte over the limit.
  const std::vector<RawPacket> toDesktop = {
      {"prompt of control characters only", {ses::desktop::kMagic, 0x20, 1}, "\x1b\x7f\x01", false},
      {"prompt without text", {ses::desktop::kMagic, 0x20, 1}, "", false},
      {"prompt flag 2", {ses::desktop::kMagic, 0x20, 2}, "P:", false},
      {"prompt too long",
       {ses::desktop::kMagic, 0x20, 1},
       std::string(ses::desktop::kMaxText + 1, 'x'),
       false},
      {"an answer", {ses::desktop::kMagic, 0x120, 1}, "x", false},
  };
  for (const RawPacket& c : toDesktop) {
    sendRaw(pair.service.get(), c.words, c.tail);
    Message got;
    EXPECT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Malformed) << c.what;
  }
  const std::vector<RawPacket> toService = {
      {"answer beyond what PAM takes",
       {ses::desktop::kMagic, 0x120, 1},
       std::string(ses::desktop::kMaxAnswer + 1, 'a'),
       false},
      {"cancel with an answer", {ses::desktop::kMagic, 0x120, 0}, "x", false},
      {"answer flag 2", {ses::desktop::kMagic, 0x120, 2}, "x", false},
      {"a prompt", {ses::desktop::kMagic, 0x20, 1}, "P:", false},
  };
  for (const RawPacket& c : toService) {
    sendRaw(pair.shell.get(), c.words, c.tail);
    Message got;
    EXPECT_EQ(ses::desktop::receiveRequest(pair.service.get(), got), Received::Malformed) << c.what;
    // A refused packet must leave nothing of its payload in the record, not even the part that
    // would have fitted.
    EXPECT_TRUE(got.answer.empty()) << c.what;
  }
  Message cancelWithAnswer;
  cancelWithAnswer.kind = Kind::PromptAnswer;
  ASSERT_TRUE(cancelWithAnswer.answer.append("x"));
  // A successful call need not reset errno, so an EINVAL left from earlier could otherwise pass
  // for this one.
  errno = 0;
  EXPECT_FALSE(ses::desktop::send(pair.shell.get(), cancelWithAnswer));
  EXPECT_EQ(errno, EINVAL);
}

TEST(DesktopChannel, SendRefusesWhatCannotBeEncoded) {
  Pair pair;
  // Each message from here on breaks a rule for its kind: a part is missing, too long, or set
  // where the kind has no place for it.
  Message noPty;
  noPty.kind = Kind::SessionOpened;
  noPty.user = "anna";
  Message noName;
  noName.kind = Kind::SessionOpened;
  noName.pty = somePipeEnd();
  Message longName;
  longName.kind = Kind::SessionOpened;
  // One byte over the limit, with a valid descriptor, so that the length alone is at fault.
  longName.user = std::string(ses::desktop::kMaxUserName + 1, 'a');
  longName.pty = somePipeEnd();
  Message nameOnStatus;
  nameOnStatus.kind = Kind::LoggedOff;
  nameOnStatus.user = "anna";
  Message delayOnStatus;
  delayOnStatus.kind = Kind::Checking;
  delayOnStatus.delaySeconds = 3;
  Message emptyNotice;
  emptyNotice.kind = Kind::Notice;
  Message noticeWithPty;
  noticeWithPty.kind = Kind::Notice;
  noticeWithPty.text = "hello";
  noticeWithPty.pty = somePipeEnd();
  Message textOnStatus;
  textOnStatus.kind = Kind::LoggedOff;
  textOnStatus.text = "hello";
  Message greetingWithText;
  greetingWithText.kind = Kind::Greeting;
  greetingWithText.text = "hello";
  Message unknownKind;
  // The number 7 belongs to no kind, so the encoder has to check the value and not rely on the
  // type.
  unknownKind.kind = static_cast<Kind>(7);
  // Pointers are listed because an initializer list copies its elements, and these messages own
  // descriptors.
  for (const Message* m : {&noPty, &noName, &longName, &nameOnStatus, &delayOnStatus, &emptyNotice,
                           &noticeWithPty, &textOnStatus, &greetingWithText, &unknownKind}) {
    errno = 0;
    EXPECT_FALSE(ses::desktop::send(pair.service.get(), *m));
    EXPECT_EQ(errno, EINVAL);
  }
  Message got;
  // The refusal comes before anything is written, so the peer sees no partial packet from any of
  // the ten.
  EXPECT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Nothing);
}

TEST(DesktopChannel, MalformedPacketsAreDroppedWithTheirDescriptors) {
  Pair pair;
  // Counted once the pair is open, so every packet must bring the count back to this number.
  const int before = openDescriptors();
  // The words are magic, kind and argument. "Short" has two of them, 8 bytes instead of 12, and
  // the kinds run from the statuses 1 to 3 over the session 5 and the notice 6 to the unknown 7.
  const std::vector<RawPacket> cases = {
      {"short", {ses::desktop::kMagic, 1}, "", false},
      {"wrong magic", {0x31534553, 1, 0}, "", false},
      {"unknown kind", {ses::desktop::kMagic, 7, 0}, "", false},
      {"notice without text", {ses::desktop::kMagic, 6, 0}, "", false},
      {"notice with a descriptor", {ses::desktop::kMagic, 6, 0}, "hello", true},
      {"notice with arg", {ses::desktop::kMagic, 6, 1}, "hello", false},
      {"kind zero", {ses::desktop::kMagic, 0, 0}, "", false},
      {"status with payload", {ses::desktop::kMagic, 1, 0}, "x", false},
      {"status with arg", {ses::desktop::kMagic, 2, 7}, "", false},
      {"status with a descriptor", {ses::desktop::kMagic, 3, 2}, "", true},
      {"session without descriptor", {ses::desktop::kMagic, 5, 0}, "anna", false},
      {"session without name", {ses::desktop::kMagic, 5, 0}, "", true},
      {"session name too long", {ses::desktop::kMagic, 5, 0}, std::string(300, 'a'), true},
      {"a request", {ses::desktop::kMagic, kGreeting, 0}, "", false},
  };
  for (const RawPacket& c : cases) {
    SCOPED_TRACE(c.what);
    util::UniqueFd fd = c.withFd ? somePipeEnd() : util::UniqueFd();
    sendRaw(pair.service.get(), c.words, c.tail, fd.get());
    // Our own copy is closed before the receive, so the one travelling with the packet is the only
    // one left. If receive took it in and did not close it, the count below would be one too high.
    fd.reset();
    Message got;
    EXPECT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Malformed);
    EXPECT_EQ(openDescriptors(), before);
  }
  // The channel goes on after them.
  Message next;
  next.kind = Kind::Checking;
  ASSERT_TRUE(ses::desktop::send(pair.service.get(), next));
  Message got;
  EXPECT_EQ(ses::desktop::receive(pair.shell.get(), got), Received::Message);
  EXPECT_EQ(got.kind, Kind::Checking);
}

Message greeting() {
  Message m;
  m.kind = Kind::Greeting;
  return m;
}

// The shell's greeting names the process that sent it as the kernel does (SO_PASSCRED on the
// service's end), not as the message says; anything else coming back is dropped with what it
// carried, and so is a greeting whose sender the kernel did not name.
TEST(DesktopChannel, GreetingNamesTheShellsProcess) {
  Pair pair;
  const int on = 1;
  ASSERT_EQ(setsockopt(pair.service.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  // A second process has to send, because both ends were made by this one: a name taken from the
  // socket's creator would be the parent's and fail the comparison below.
  const pid_t child = fork();
  if (child == 0) _exit(ses::desktop::send(pair.shell.get(), greeting()) ? 0 : 1);
  int status = 0;
  // The packet stays queued after its sender has gone, and so does the process id recorded with
  // it, which makes it possible to reap the child first.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Message got;
  EXPECT_EQ(ses::desktop::receiveRequest(pair.service.get(), got), Received::Message);
  EXPECT_EQ(got.kind, Kind::Greeting);
  EXPECT_EQ(got.sender, child);

  // The baseline is taken after the child has gone and before the damaged requests, for the same
  // check on leaked descriptors as in the other direction.
  const int before = openDescriptors();
  const std::vector<RawPacket> cases = {
      {"a status", {ses::desktop::kMagic, 2, 0}, "", false},
      {"greeting with arg", {ses::desktop::kMagic, kGreeting, 1}, "", false},
      {"greeting with payload", {ses::desktop::kMagic, kGreeting, 0}, "x", false},
      {"greeting with a descriptor", {ses::desktop::kMagic, kGreeting, 0}, "", true},
      {"wrong magic", {0x31534553, kGreeting, 0}, "", false},
  };
  for (const RawPacket& c : cases) {
    SCOPED_TRACE(c.what);
    util::UniqueFd fd = c.withFd ? somePipeEnd() : util::UniqueFd();
    sendRaw(pair.shell.get(), c.words, c.tail, fd.get());
    fd.reset();
    EXPECT_EQ(ses::desktop::receiveRequest(pair.service.get(), got), Received::Malformed);
    EXPECT_EQ(openDescriptors(), before);
  }
  EXPECT_EQ(ses::desktop::receiveRequest(pair.service.get(), got), Received::Nothing);
  // The child's copy of this end went with its exit, so this closes the last one and the service
  // sees the channel end.
  pair.shell.reset();
  EXPECT_EQ(ses::desktop::receiveRequest(pair.service.get(), got), Received::Closed);

  // This pair lacks SO_PASSCRED. The greeting is the same valid one as before, so only the missing
  // sender can make it malformed.
  Pair unnamed;
  ASSERT_TRUE(ses::desktop::send(unnamed.shell.get(), greeting()));
  EXPECT_EQ(ses::desktop::receiveRequest(unnamed.service.get(), got), Received::Malformed);
}

}  // namespace
