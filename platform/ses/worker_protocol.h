// The worker protocol: the messages between the service (sesd) and its logon worker
// (sesd-logon-worker), one per SOCK_SEQPACKET packet through the one packet helper
// (platform/util/packet_socket.h). Encoded and sent by both sides (sesd/worker_process.cpp,
// logon_worker/); the same machine, so native order.
//
// Every packet: u32 magic, u32 kind, then the kind's fields as the table below says; a text is
// a u32 length and that many bytes of UTF-8 without control characters (util/utf8_line.h: cut at
// a character's boundary when encoded, made so again when decoded). A packet of any other shape,
// or with a descriptor where none belongs (or none where one does), is not a message.
// During the check the worker may send Notices (what a PAM module says, in order with its
// prompts) and Prompts, each answered by a PromptAnswer before the worker goes on; orders (Open,
// End, More) and the other reports (Started, StartFailed, Ended, Note and the answers to More)
// come only after an Accepted answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/authority.h"
#include "auth/secret.h"
#include "platform/util/packet_socket.h"
#include "platform/util/unique_fd.h"

namespace ses::worker {

inline constexpr std::uint32_t kMagic = 0x57534553;  // "SESW"
inline constexpr std::size_t kMaxMessage = 1152;     // bytes in one packet
inline constexpr std::size_t kMaxText = 512;         // bytes in one text
// The most command windows (ptys with their shells) one session may have at once. The runner
// counts them, since the desktop that asks for them is trusted less than it is.
inline constexpr std::uint32_t kMaxWindows = 8;

// The kinds, with the fields after the header and the descriptor each carries.
enum class Kind : std::uint32_t {
  // service -> worker
  Check = 1,          // u32 user size, u32 password size, user, password (each below
                      // auth::kSecretCapacity): the one logon to check
  Open = 4,           // no fields: the logon has been reported; start the session
  End = 3,            // no fields: log-off or shutdown; end the session, or exit
  PromptAnswer = 11,  // u32 given (1) or not (0: cancelled, or nobody to ask), u32 size, the
                      // answer (below auth::kAnswerCapacity; empty when not given)
  More = 12,          // no fields: another command window: one more pty and login shell of the
                      // session
  // worker -> service
  Answer = 2,        // u32 outcome, text why (the log), text shown (the person): after the
                     // who-check
  Started = 5,       // text line, with the pty's master (SCM_RIGHTS): the session's shell runs;
                     // the line of its login records, if it has any
  StartFailed = 6,   // text why: it could not start; the runner is cleaning up
  Ended = 7,         // text why: the shell ended by itself; the rest is being ended
  Note = 8,          // text line: for the service's log, never secret
  Notice = 9,        // text line: what the authority told the person (a password about to
                     // expire), for the log and the person's status line
  Prompt = 10,       // u32 hidden (1) or shown (0), text: what a PAM module asks the person, in
                     // its own words; the worker waits for the PromptAnswer
  MoreStarted = 13,  // text line, with the new pty's master (SCM_RIGHTS): the answer to More;
                     // the line of its login records, if it has any
  MoreRefused = 14,  // text why: the session has as many windows as it may have
  MoreFailed = 15,   // text why: no more could be made (no pty, no shell); the session goes on
  WindowEnded = 16,  // text line: one window's shell ended while others run; its login records
                     // (that line, if any) are closed
};

// One message's bytes, wiped when it goes (a check holds a password).
class Message {
 public:
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // All the room there is, for a receive; then resize() to what arrived.
  std::span<std::uint8_t> buffer() { return bytes_; }
  void resize(std::size_t size) { size_ = size < bytes_.size() ? size : bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

  bool put(const void* data, std::size_t size);
  bool putWord(std::uint32_t value) { return put(&value, sizeof value); }

 private:
  std::array<std::uint8_t, kMaxMessage> bytes_{};
  std::size_t size_ = 0;
};

struct Answer {
  auth::Outcome outcome = auth::Outcome::TemporaryFailure;
  std::string why;  // never secret
  // A refusal's reason that may be shown to the person at the dialog (UTF-8, no control
  // characters); empty where saying more would give something away.
  std::string shown;
};

void encodeCheck(const auth::Secret& user, const auth::Secret& password, Message& out);
// False for anything but a well-formed check; `user` and `password` are left empty then.
bool decodeCheck(std::span<const std::uint8_t> bytes, auth::Secret& user, auth::Secret& password);

void encodeAnswer(const Answer& answer, Message& out);
std::optional<Answer> decodeAnswer(std::span<const std::uint8_t> bytes);

struct Prompt {
  bool hidden = true;  // the answer is not shown as it is typed (a password, a code)
  std::string text;
};
void encodePrompt(const Prompt& prompt, Message& out);
std::optional<Prompt> decodePrompt(std::span<const std::uint8_t> bytes);

// `answer` is ignored (and not sent) when not `given`.
void encodePromptAnswer(bool given, const auth::AnswerSecret& answer, Message& out);
// Whether the answer was given, with it in `answer`; nothing for a malformed packet (`answer` is
// left empty then).
std::optional<bool> decodePromptAnswer(std::span<const std::uint8_t> bytes,
                                       auth::AnswerSecret& answer);

// An order: Open, End or More.
void encodeOrder(Kind order, Message& out);
// Open, End or More; nothing for any other packet.
std::optional<Kind> decodeOrder(std::span<const std::uint8_t> bytes);

// A report of the session runner (an accepted worker): Started, StartFailed, Ended, Note, Notice,
// MoreStarted, MoreRefused, MoreFailed or WindowEnded.
struct Report {
  Kind kind = Kind::Note;
  // StartFailed, Ended, MoreRefused, MoreFailed: why; Note, Notice: the line; Started,
  // MoreStarted, WindowEnded: the terminal line ("pts/3") of the login records opened or closed,
  // empty when there are none. One line of UTF-8 (util/utf8_line.h).
  std::string text;
  util::UniqueFd pty;  // Started, MoreStarted: the pty's master
};
// Started's and MoreStarted's pty goes with sendPacket.
void encodeReport(Kind kind, std::string_view text, Message& out);
// `passed` is the descriptor that came with the packet (or none): Started and MoreStarted need
// one, the others none. Nothing for a malformed packet or one that is no report; `passed` is closed
// then.
std::optional<Report> decodeReport(std::span<const std::uint8_t> bytes, util::UniqueFd passed);

// Sends one packet, with `fd` (if not -1) as SCM_RIGHTS. `flags` are added to MSG_NOSIGNAL.
// False with errno set if it was not sent whole.
bool sendPacket(int socket, const Message& message, int fd = -1, int flags = 0);

// Packet: `message` holds it, `passed` what descriptor came with it; Malformed: too long, or more
// than one descriptor, dropped with its descriptors.
using Received = util::PacketReceived;
// Receives one packet; descriptors arrive close-on-exec. Retries on EINTR. `flags` are added to
// the receive's (MSG_DONTWAIT, say).
Received receivePacket(int socket, Message& message, util::UniqueFd& passed, int flags = 0);

}  // namespace ses::worker
