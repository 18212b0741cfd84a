// The messages between the service and its logon worker: each kind decodes to what was encoded,
// and only by its own decoder; a packet cut short, grown, of an unknown kind, or with a descriptor
// where none belongs (or none where one does) is not a message. Descriptors pass close-on-exec.
#include "platform/ses/worker_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

namespace w = ses::worker;
using Bytes = std::vector<std::uint8_t>;

// Gives the malformed-packet tests their own bytes to cut, grow and patch without touching the
// message.
Bytes bytesOf(const w::Message& message) {
  return {message.bytes().begin(), message.bytes().end()};
}

// Encodes into a local message and returns only the bytes, so a table row can build its packet in
// one expression. No descriptor is part of these bytes; it is handed to decodeReport separately.
Bytes report(w::Kind kind, std::string_view text) {
  w::Message m;
  w::encodeReport(kind, text, m);
  return bytesOf(m);
}

Bytes order(w::Kind o) {
  w::Message m;
  w::encodeOrder(o, m);
  return bytesOf(m);
}

// Stands in for a pseudo-terminal: the decoder hands the descriptor on, and these tests need no
// more than an open one.
util::UniqueFd devNull() { return util::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

struct SocketPair {
  SocketPair() {
    int ends[2];
    // EXPECT is used because ASSERT returns from the function on failure, which a constructor does
    // not allow.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    a.reset(ends[0]);
    b.reset(ends[1]);
  }
  util::UniqueFd a;
  util::UniqueFd b;
};

// Both texts keep their UTF-8 but no control character, so each stays one line that can neither
// forge a log line nor steer a terminal.
TEST(WorkerProtocol, AnswersDecodeToWhatWasEncoded) {
  struct Case {
    w::Answer answer;
    // An empty why or shown means that the text must come back exactly as it was sent.
    std::string why;
    std::string shown;
  };
  // Line breaks become spaces and other control characters disappear. In "zwei\nZeilen\x1b[2J\x7f"
  // the newline turns into a space while the escape and delete bytes go, which leaves "zwei
  // Zeilen[2J". A carriage return with a newline gives two spaces, one for each.
  const Case cases[] = {
      {{auth::Outcome::Accepted, "", ""}, "", ""},
      {{auth::Outcome::Refused, "'bin' is a system account", "Systemkonto"}, "", ""},
      {{auth::Outcome::Refused, "nologin: Wartung", "Wartung bis 18 Uhr \xE2\x80\x93 Grüße"},
       "",
       ""},
      {{auth::Outcome::Refused, "x", "zwei\nZeilen\x1b[2J\x7f"}, "", "zwei Zeilen[2J"},
      {{auth::Outcome::TemporaryFailure, "PAM:\r\n\xC3\xBC", ""}, "PAM:  \xC3\xBC", ""},
  };
  for (const Case& c : cases) {
    w::Message message;
    w::encodeAnswer(c.answer, message);
    const auto got = w::decodeAnswer(message.bytes());
    ASSERT_TRUE(got) << c.answer.why;
    EXPECT_EQ(got->outcome, c.answer.outcome);
    EXPECT_EQ(got->why, c.why.empty() ? c.answer.why : c.why);
    EXPECT_EQ(got->shown, c.shown.empty() ? c.answer.shown : c.shown);
  }
}

TEST(WorkerProtocol, OrdersAndReportsDecodeToWhatWasEncoded) {
  EXPECT_EQ(w::decodeOrder(order(w::Kind::Open)), w::Kind::Open);
  EXPECT_EQ(w::decodeOrder(order(w::Kind::End)), w::Kind::End);
  EXPECT_EQ(w::decodeOrder(order(w::Kind::More)), w::Kind::More);

  struct Case {
    w::Kind kind;
    std::string text;
    // Empty means that the text must come back unchanged.
    std::string decoded;
  };
  // Each byte that is not part of valid UTF-8 becomes one question mark, so the overlong pair C0
  // AF gives two and the surrogate ED A0 80 gives three. C2 9B is valid UTF-8 for a control
  // character and is dropped. At the limit, a two-byte character after kMaxText - 1 bytes is left
  // out whole, as is a three-byte one after kMaxText - 2. The literal is split after \x9B because
  // the digits that follow would otherwise be read as part of the escape.
  const Case cases[] = {
      {w::Kind::StartFailed, "cannot run /bin/nosh: No such file", ""},
      {w::Kind::Ended, "the shell exited with status 3", ""},
      {w::Kind::Notice, "Your password will expire in 3 days", ""},
      {w::Kind::Note, "no utmp file; login records skipped", ""},
      // A line cannot break the log's lines, steer a terminal or carry bytes that are no UTF-8;
      // a cut never splits a character.
      {w::Kind::Note, "two\nlines\x1b[2J \xC3\xBC\tok", "two lines[2J \xC3\xBC ok"},
      {w::Kind::Notice,
       "C1 \xC2\x9B"
       "31m and NUL " +
           std::string(1, '\0') + ".",
       "C1 31m and NUL ."},
      {w::Kind::Notice, "cut \xC3( over \xE2\x82 long \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
       "cut ?( over ?? long ?? ??? ????"},
      {w::Kind::Notice, "\xF0\x9F\x94\x91 Schl\xC3\xBCssel", ""},
      {w::Kind::Note, std::string(w::kMaxText + 50, 'x'), std::string(w::kMaxText, 'x')},
      {w::Kind::Notice, std::string(w::kMaxText - 1, 'x') + "\xC3\xBC",
       std::string(w::kMaxText - 1, 'x')},
      {w::Kind::Notice, std::string(w::kMaxText - 2, 'x') + "\xE2\x80\x93",
       std::string(w::kMaxText - 2, 'x')},
      {w::Kind::Ended, "", ""},
      {w::Kind::MoreRefused, "the session has 8 command windows", ""},
      {w::Kind::MoreFailed, "cannot make a pseudo-terminal", ""},
      {w::Kind::WindowEnded, "pts/7", ""},
  };
  for (const Case& c : cases) {
    // An empty UniqueFd means that no descriptor came with the packet, which is what all the kinds
    // in this table require.
    const auto got = w::decodeReport(report(c.kind, c.text), util::UniqueFd());
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->text, c.decoded.empty() ? c.text.substr(0, w::kMaxText) : c.decoded);
    EXPECT_FALSE(got->pty);
  }

  util::UniqueFd pty = devNull();
  // The number is noted before the move, because afterwards pty no longer holds it.
  const int fd = pty.get();
  const auto started = w::decodeReport(report(w::Kind::Started, ""), std::move(pty));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, w::Kind::Started);
  EXPECT_EQ(started->pty.get(), fd) << "the pty is handed on, not copied";
  // A further window needs both parts: its name in the text and its terminal as the descriptor.
  const auto more = w::decodeReport(report(w::Kind::MoreStarted, "pts/8"), devNull());
  ASSERT_TRUE(more);
  EXPECT_EQ(more->kind, w::Kind::MoreStarted);
  EXPECT_EQ(more->text, "pts/8");
  EXPECT_TRUE(more->pty);
}

TEST(WorkerProtocol, MalformedPacketsAreNoMessage) {
  w::Message answer;
  w::encodeAnswer({auth::Outcome::Accepted, "ok", {}}, answer);
  auto grown = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  auto cut = [](Bytes b) {
    b.pop_back();
    return b;
  };
  // Flipping one bit of the first byte is enough to spoil the magic and leaves the length and the
  // rest as they were.
  auto otherMagic = [](Bytes b) {
    b[0] ^= 1;
    return b;
  };
  // The kind is the second word, at offset 4, so the rest of the packet stays as it was encoded.
  auto kind = [](Bytes b, std::uint32_t k) {
    std::memcpy(b.data() + 4, &k, sizeof k);
    return b;
  };
  const Bytes note = report(w::Kind::Note, "hello");
  // The length word sits at offset 8 and the text starts at 12. The packet is then grown to match
  // the new length, so the limit on the text is the only rule it breaks.
  Bytes tooLong = note;  // a length beyond what any sender writes
  const std::uint32_t huge = w::kMaxText + 1;
  std::memcpy(tooLong.data() + 8, &huge, sizeof huge);
  tooLong.resize(12 + huge, 'x');

  struct Case {
    const char* what;
    Bytes bytes;
    bool withFd;
  };
  const Case reports[] = {
      {"empty", {}, false},
      {"cut note", cut(note), false},
      {"grown note", grown(note), false},
      {"other magic", otherMagic(note), false},
      {"unknown kind", kind(note, 99), false},
      {"an order", order(w::Kind::End), false},
      {"an answer", bytesOf(answer), false},
      {"reason too long", tooLong, false},
      {"note with a descriptor", note, true},
      {"started without its pty", report(w::Kind::Started, ""), false},
      {"another window without its pty", report(w::Kind::MoreStarted, "pts/8"), false},
      {"a refused window with a descriptor", report(w::Kind::MoreRefused, "8"), true},
      {"an order as a report", order(w::Kind::More), false},
      {"started with a tail", grown(report(w::Kind::Started, "")), true},
  };
  for (const Case& c : reports) {
    util::UniqueFd fd = c.withFd ? devNull() : util::UniqueFd();
    // Only the number is kept. Ownership passes to decodeReport, which has to close the descriptor
    // even when it refuses the packet, or each bad packet would leak one.
    const int raw = fd.get();
    EXPECT_FALSE(w::decodeReport(c.bytes, std::move(fd))) << c.what;
    if (raw >= 0) {
      // F_GETFD fails with -1 on a closed descriptor. The check comes straight after the decode,
      // before a later open could reuse the number.
      EXPECT_EQ(fcntl(raw, F_GETFD), -1) << c.what << ": the descriptor is closed";
    }
  }
  // Orders never come with a descriptor, so withFd is false in every row and the loop does not
  // read it.
  const Case orders[] = {
      {"empty", {}, false},
      {"grown", grown(order(w::Kind::Open)), false},
      {"cut", cut(order(w::Kind::End)), false},
      {"other magic", otherMagic(order(w::Kind::Open)), false},
      {"a report", report(w::Kind::Started, ""), false},
      {"a note", note, false},
  };
  for (const Case& c : orders) EXPECT_FALSE(w::decodeOrder(c.bytes)) << c.what;
  EXPECT_FALSE(w::decodeAnswer(note)) << "a note is no answer";
}

// A prompt keeps the module's words and whether the answer is hidden; an answer comes back byte
// for byte up to the most PAM takes, and one that was not given carries nothing.
TEST(WorkerProtocol, PromptsAndTheirAnswersDecodeToWhatWasEncoded) {
  // The last prompt has no text at all and must still decode as a message.
  for (const w::Prompt& prompt :
       {w::Prompt{true, "Aktuelles Passwort: "}, w::Prompt{false, "Lieblingsfarbe? \xC3\xBC"},
        w::Prompt{true, ""}}) {
    w::Message message;
    w::encodePrompt(prompt, message);
    const auto got = w::decodePrompt(message.bytes());
    ASSERT_TRUE(got) << prompt.text;
    EXPECT_EQ(got->hidden, prompt.hidden);
    EXPECT_EQ(got->text, prompt.text);
    // The packet is well formed, so it is the kind that must make the other decoders turn it away.
    EXPECT_FALSE(w::decodeReport(message.bytes(), util::UniqueFd())) << "a prompt is no report";
    EXPECT_FALSE(w::decodeAnswer(message.bytes()));
  }

  struct Case {
    bool given;
    std::string answer;
  };
  // An empty answer that was given differs from no answer at all, so both appear. The longest row
  // is kAnswerCapacity - 1 bytes; one byte more is refused in the next test. Unlike the texts of
  // reports, an answer keeps its control characters, since changing even one byte would make a
  // password wrong. The literal is split so that the e is not read as part of \x9F.
  const Case cases[] = {
      {true, "123456"},
      {true, ""},
      {true, std::string(auth::kAnswerCapacity - 1, 'a')},
      {true,
       "Gr\xC3\xBC\xC3\x9F"
       "e \x01 raw"},
      {false, ""},
  };
  for (const Case& c : cases) {
    auth::AnswerSecret answer;
    ASSERT_TRUE(answer.append(c.answer));
    w::Message message;
    w::encodePromptAnswer(c.given, answer, message);
    auth::AnswerSecret got;
    const auto given = w::decodePromptAnswer(message.bytes(), got);
    // There are two results: the return value is empty if the packet is no message and otherwise
    // says whether an answer was given, while the text goes into got.
    ASSERT_TRUE(given) << c.answer.size();
    EXPECT_EQ(*given, c.given);
    EXPECT_EQ(got.view(), c.answer);
  }
  auth::AnswerSecret ignored;
  // The secret is filled although given is false, to show that the encoder leaves it out instead
  // of trusting the caller to pass an empty one.
  ASSERT_TRUE(ignored.append("not sent"));
  w::Message cancelled;
  w::encodePromptAnswer(false, ignored, cancelled);
  auth::AnswerSecret got;
  // Comparing with false needs a decoded message that says not given; an empty optional, meaning a
  // refused packet, does not compare equal to false.
  EXPECT_EQ(w::decodePromptAnswer(cancelled.bytes(), got), false);
  EXPECT_TRUE(got.empty()) << "a cancelled prompt carries no answer";
}

TEST(WorkerProtocol, MalformedPromptsAndAnswersAreNoMessage) {
  // Builds a packet from raw words and a tail, so a test can write flags and lengths that the
  // encoders would not produce. The words are copied in the host's byte order.
  auto words = [](std::vector<std::uint32_t> ws, std::string tail) {
    Bytes b;
    for (std::uint32_t v : ws) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
      b.insert(b.end(), p, p + sizeof v);
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const auto prompt = static_cast<std::uint32_t>(w::Kind::Prompt);
  const auto answer = static_cast<std::uint32_t>(w::Kind::PromptAnswer);
  // One byte more than the longest answer accepted, because the capacity itself is already too
  // long.
  const std::uint32_t tooLong = auth::kAnswerCapacity;
  // The words are magic, kind, flag and text length, followed by the text. Most rows break a
  // single rule: the cut one announces 5 bytes and has 2, the grown one announces 2 and has 3, and
  // the one over the limit has a length that matches its text.
  const std::pair<const char*, Bytes> prompts[] = {
      {"flag not 0 or 1", words({w::kMagic, prompt, 2, 2}, "P:")},
      {"text cut short", words({w::kMagic, prompt, 1, 5}, "P:")},
      {"text grown", words({w::kMagic, prompt, 1, 2}, "P:x")},
      {"text over the limit",
       words({w::kMagic, prompt, 1, w::kMaxText + 1}, std::string(w::kMaxText + 1, 'x'))},
  };
  for (const auto& [what, bytes] : prompts) EXPECT_FALSE(w::decodePrompt(bytes)) << what;
  // The second row is consistent in its length and still refused, since an answer marked as not
  // given must have no text. The last row has the same layout as an answer and differs only in its
  // kind.
  const std::pair<const char*, Bytes> answers[] = {
      {"given not 0 or 1", words({w::kMagic, answer, 2, 2}, "ab")},
      {"cancelled with an answer", words({w::kMagic, answer, 0, 2}, "ab")},
      {"answer cut short", words({w::kMagic, answer, 1, 3}, "ab")},
      {"answer grown", words({w::kMagic, answer, 1, 1}, "ab")},
      {"answer beyond what PAM takes",
       words({w::kMagic, answer, 1, tooLong}, std::string(tooLong, 'a'))},
      {"a prompt", words({w::kMagic, prompt, 1, 2}, "ab")},
  };
  for (const auto& [what, bytes] : answers) {
    auth::AnswerSecret got;
    // Filled beforehand so that the check below can tell a secret that was cleared from one that
    // was never touched. A caller that missed the refusal would otherwise go on with the previous
    // answer.
    ASSERT_TRUE(got.append("stale"));
    EXPECT_FALSE(w::decodePromptAnswer(bytes, got)) << what;
    EXPECT_TRUE(got.empty()) << what << ": nothing is left behind";
  }
}

// Over a real socket pair: the pty arrives as a new close-on-exec descriptor of the same file;
// more than one descriptor, or more bytes than a message holds, is dropped whole.
TEST(WorkerProtocol, PacketsCarryOneDescriptorCloseOnExec) {
  SocketPair pair;
  util::UniqueFd pty(open("/dev/null", O_RDONLY));  // not close-on-exec on the sender's side
  ASSERT_TRUE(pty);
  w::Message started;
  w::encodeReport(w::Kind::Started, "", started);
  // The sender's own descriptor stays open, and the checks below still use it.
  ASSERT_TRUE(w::sendPacket(pair.a.get(), started, pty.get()));

  w::Message in;
  util::UniqueFd passed;
  ASSERT_EQ(w::receivePacket(pair.b.get(), in, passed), w::Received::Packet);
  ASSERT_TRUE(passed);
  // Both ends live in this process and the original is still open, so the descriptor that arrives
  // must have another number.
  EXPECT_NE(passed.get(), pty.get());
  // Close-on-exec belongs to the descriptor and not to the open file. It does not travel with the
  // packet and has to be set on the receiving side, or a program run later would inherit the
  // terminal.
  EXPECT_EQ(fcntl(passed.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat sent {};
  struct stat got {};
  ASSERT_EQ(fstat(pty.get(), &sent), 0);
  ASSERT_EQ(fstat(passed.get(), &got), 0);
  // The number of the device behind the file shows that both descriptors lead to the same one.
  EXPECT_EQ(sent.st_rdev, got.st_rdev);
  const auto decoded = w::decodeReport(in.bytes(), std::move(passed));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, w::Kind::Started);

  // Two descriptors in one packet.
  {
    // Sending the same descriptor twice is enough, since the receiver gets a new one for each
    // entry.
    int fds[2] = {pty.get(), pty.get()};
    // iov_base is not const, but sendmsg only reads from it.
    iovec iov{const_cast<std::uint8_t*>(started.bytes().data()), started.bytes().size()};
    // CMSG_SPACE counts the control header and the padding after the data, while CMSG_LEN below
    // leaves out that trailing padding. The alignment is needed because the buffer is accessed as
    // a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof fds);
    ASSERT_EQ(sendmsg(pair.a.get(), &header, 0), static_cast<ssize_t>(iov.iov_len));
  }
  // The bytes are the same valid message as before, so the second descriptor is the only reason to
  // refuse it.
  EXPECT_EQ(w::receivePacket(pair.b.get(), in, passed), w::Received::Malformed);
  // Neither descriptor may reach the caller, who would otherwise take one of them for the
  // terminal.
  EXPECT_FALSE(passed);

  const std::vector<char> oversized(w::kMaxMessage + 1, 'x');
  // The socket knows nothing of the message limit and accepts the packet, so it is the receiver
  // that has to notice the extra byte.
  ASSERT_EQ(send(pair.a.get(), oversized.data(), oversized.size(), 0),
            static_cast<ssize_t>(oversized.size()));
  EXPECT_EQ(w::receivePacket(pair.b.get(), in, passed), w::Received::Malformed);

  // Nothing is left in the queue, which shows that the oversized packet was consumed whole and its
  // end does not come back as a second one. Without MSG_DONTWAIT this call would block, and it has
  // to come before the other end is closed, because after that the answer is Closed.
  EXPECT_EQ(w::receivePacket(pair.b.get(), in, passed, MSG_DONTWAIT), w::Received::Nothing);
  pair.a.reset();
  EXPECT_EQ(w::receivePacket(pair.b.get(), in, passed), w::Received::Closed);
}

}  // namespace
