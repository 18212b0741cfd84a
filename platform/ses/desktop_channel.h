// The desktop channel: the service (sesd) and the desktop shell inside velkora, beside the SES
// wire protocol v1 (wire.h) and never over the public socket. velkora-session makes a
// SOCK_SEQPACKET socket pair and gives one end to sesd (--desktop-fd N) and the other to velkora
// (environment variable VELKORA_DESKTOP_FD=N); nobody else can reach it. Shared by the service
// (sesd) and the shell (platform/shell), over the one packet helper
// (platform/util/packet_socket.h).
//
// One message per packet, little-endian, both ways:
//
//   u32 magic 0x31534544 ("DES1"), u32 kind, u32 arg, then the kind's payload
//
// The table below is the whole contract: each kind's way, what its arg carries (nothing: 0; a
// number of seconds; a flag: 0 or 1; a number of windows), its payload (none, 1 to the given number
// of bytes of UTF-8, or an answer of 0 to the given number of bytes) and whether it carries a
// descriptor (SCM_RIGHTS). Texts arrive as one line of UTF-8 without control characters
// (util/utf8_line.h). A packet of any other shape, or of a kind that goes the other way, is
// malformed; the receiver drops it (closing any descriptor it carried) and reads on.
//
// To the desktop: the logon's state for the status line, and the session's pty. SessionOpened
// carries the pty's master; the shell's command window owns it from then on, and the session's
// end shows as the pty's end. Notice passes on what the authority told the person (a password
// about to expire), to be shown until the next state. WindowOpened carries another command
// window's pty of the running session; WindowRefused says one asked for could not be had (its arg
// the most windows a session may have, when that was why; else 0).
//
// To the service, the desktop's requests: Greeting, sent once when the shell starts; the answer
// to a prompt, in memory wiped after use on both ends; NewWindow, another command window for the
// running session (answered by WindowOpened or WindowRefused, or not at all when no session runs
// or it is ending). The
// service's end has SO_PASSCRED set, so the kernel attaches the sender's credentials to every
// request: the pid the service learns is velkora's own, whatever a message would claim, and the
// connections on the public socket from that pid are the desktop's own requests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/secret.h"
#include "platform/util/unique_fd.h"

namespace ses::desktop {

inline constexpr std::uint32_t kMagic = 0x31534544;  // "DES1"
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxUserName = 255;                      // bytes
inline constexpr std::size_t kMaxText = 512;                          // bytes
inline constexpr std::size_t kMaxAnswer = auth::kAnswerCapacity - 1;  // bytes, without a NUL

enum class Kind : std::uint32_t {
  // to the desktop
  LoggedOff = 1,      // logged off, a logon is asked for
  Checking = 2,       // the logon is being checked
  Refused = 3,        // refused; the next logon comes after the delay
  SessionFailed = 4,  // the session could not start
  SessionOpened = 5,  // the session runs: its command window
  Notice = 6,         // what the logon's modules said
  WindowOpened = 7,   // another command window of the running session
  WindowRefused = 8,  // another command window could not be had
  Prompt = 0x20,      // what a module asks the person
  // to the service: the desktop's requests, numbered from 0x100
  Greeting = 0x100,      // the desktop shell has started
  NewWindow = 0x101,     // another command window, please
  PromptAnswer = 0x120,  // the person's answer to a prompt, or its cancelling
};

enum class Way : std::uint8_t { ToDesktop, ToService };
// What the arg carries, in which field of a Message.
enum class Arg : std::uint8_t { None, Seconds, Flag, Windows };
// Which field of a Message holds the payload.
enum class Payload : std::uint8_t { None, UserName, Text, Answer };

struct Shape {
  Kind kind;
  Way way;
  // Seconds: Message::delaySeconds; Flag: Message::flag; Windows: Message::mostWindows; None: 0
  Arg arg;
  Payload payload;
  std::size_t maxPayload;  // bytes; a payload is never empty but an Answer
  bool fd;                 // carries one descriptor (Message::pty)
};

// clang-format off
inline constexpr Shape kShapes[] = {
  // kind                 way             arg           payload            at most       fd
  {Kind::LoggedOff,     Way::ToDesktop, Arg::None,    Payload::None,     0,            false},
  {Kind::Checking,      Way::ToDesktop, Arg::None,    Payload::None,     0,            false},
  {Kind::Refused,       Way::ToDesktop, Arg::Seconds, Payload::None,     0,            false},
  {Kind::SessionFailed, Way::ToDesktop, Arg::None,    Payload::None,     0,            false},
  {Kind::SessionOpened, Way::ToDesktop, Arg::None,    Payload::UserName, kMaxUserName, true},  // pty
  {Kind::Notice,        Way::ToDesktop, Arg::None,    Payload::Text,     kMaxText,     false},
  {Kind::WindowOpened,  Way::ToDesktop, Arg::None,    Payload::UserName, kMaxUserName, true},  // pty
  {Kind::WindowRefused, Way::ToDesktop, Arg::Windows, Payload::None,     0,            false},
  {Kind::Prompt,        Way::ToDesktop, Arg::Flag,    Payload::Text,     kMaxText,     false},  // hidden
  {Kind::Greeting,      Way::ToService, Arg::None,    Payload::None,     0,            false},
  {Kind::NewWindow,     Way::ToService, Arg::None,    Payload::None,     0,            false},
  {Kind::PromptAnswer,  Way::ToService, Arg::Flag,    Payload::Answer,   kMaxAnswer,   false},  // given
};
// clang-format on

inline constexpr std::size_t kMaxPacketSize = [] {
  std::size_t most = 0;
  for (const Shape& shape : kShapes) most = shape.maxPayload > most ? shape.maxPayload : most;
  return kHeaderSize + most;
}();

struct Message {
  Kind kind = Kind::LoggedOff;
  std::uint32_t delaySeconds = 0;  // Refused
  bool flag = false;               // Prompt: the answer is hidden; PromptAnswer: it was given
  // WindowRefused: the most windows a session may have, when that was why; else 0.
  std::uint32_t mostWindows = 0;
  std::string user;           // SessionOpened, WindowOpened
  std::string text;           // Notice, Prompt
  auth::AnswerSecret answer;  // PromptAnswer
  util::UniqueFd pty;         // SessionOpened, WindowOpened: the pty's master
  pid_t sender = 0;           // a request: the pid the kernel names as its sender; never sent
};

// Sends one message, either way, without blocking (each end reads at once; a full channel means
// the far end is stuck, and the message is dropped). False with errno set when it was not sent,
// or EINVAL for a message that does not fit its kind's shape.
bool send(int socket, const Message& message);

enum class Received {
  Message,    // `out` holds it
  Nothing,    // no packet waiting (EAGAIN), or interrupted
  Malformed,  // a packet that is not a message this end takes; dropped with any descriptor
  Closed,     // the far end is gone (or the socket failed)
};

// The desktop's end: one message to the desktop; descriptors arrive close-on-exec. Never blocks.
Received receive(int socket, Message& out);

// The service's end: one request, with `out.sender` set; a request whose sender the kernel did
// not name (no SO_PASSCRED on `socket`) is Malformed. Never blocks.
Received receiveRequest(int socket, Message& out);

}  // namespace ses::desktop
