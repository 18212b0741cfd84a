// The messages between the service and its logon worker, one per SOCK_SEQPACKET packet. Encoded
// and sent by both sides (sesd/logon_worker.cpp, logon_worker/); the same machine, so native
// order.
//
//   service -> worker   Check(user, password)  the one logon to check
//                       Open                   the logon has been reported: start the session
//                       End                    log-off or shutdown: end the session, or exit
//   worker -> service   Answer(outcome, why, shown)  the check's outcome, after the who-check
//                       Started(line) + pty    the session's shell runs (SCM_RIGHTS); the line
//                                              of its login records, if it has any
//                       StartFailed(why)       it could not start; the runner is cleaning up
//                       Ended(why)             the shell ended by itself; the rest is being ended
//                       Note(text)             a line for the service's log, never secret
//
// Reports (Started, StartFailed, Ended, Note) come only after an Accepted answer; the notes of the
// check itself (a password that expires soon) follow that answer.
//
// Every packet is a magic word, a kind, then the kind's fields with their lengths; a packet of
// any other shape, or with a descriptor where none belongs, is not a message.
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

namespace auth::worker {

inline constexpr std::size_t kMaxMessage = 512;
// Reasons and notes are cut to this many bytes.
inline constexpr std::size_t kMaxReason = 200;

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
  Outcome outcome = Outcome::TemporaryFailure;
  std::string why;  // never secret
  // A refusal's reason that may be shown to the person at the dialog (UTF-8, no control
  // characters); empty where saying more would give something away.
  std::string shown;
};

void encodeCheck(const Secret& user, const Secret& password, Message& out);
// False for anything but a well-formed check; `user` and `password` are left empty then.
bool decodeCheck(std::span<const std::uint8_t> bytes, Secret& user, Secret& password);

void encodeAnswer(const Answer& answer, Message& out);
std::optional<Answer> decodeAnswer(std::span<const std::uint8_t> bytes);

// What the service tells a worker after its answer.
enum class Order { Open, End };
void encodeOrder(Order order, Message& out);
std::optional<Order> decodeOrder(std::span<const std::uint8_t> bytes);

// What the session runner (an accepted worker) tells the service. A Note is for the service's
// log; a Notice is what the authority said to the person (a password about to expire), for the
// log and the person's status line.
enum class ReportKind { Started, StartFailed, Ended, Note, Notice };
struct Report {
  ReportKind kind = ReportKind::Note;
  // StartFailed, Ended: why; Note, Notice: the line; Started: the terminal line ("pts/3") of the
  // login records opened, empty when none were. Printable ASCII only.
  std::string text;
  util::UniqueFd pty;  // Started: the pty's master
};
// Started's pty goes with sendPacket.
void encodeReport(ReportKind kind, std::string_view text, Message& out);
// `passed` is the descriptor that came with the packet (or none): Started needs one, the others
// none. Nothing for a malformed packet; `passed` is closed then.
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

}  // namespace auth::worker
