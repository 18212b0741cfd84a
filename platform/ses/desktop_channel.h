// The desktop channel: what the service tells the desktop shell inside velkora, beside the SES
// wire protocol v1 (wire.h) and never over the public socket. velkora-session makes a
// SOCK_SEQPACKET socket pair and gives one end to sesd (--desktop-fd N) and the other to velkora
// (environment variable VELKORA_DESKTOP_FD=N); nobody else can reach it. Shared by the sender
// (sesd) and the receiver (platform/shell).
//
// One message per packet, little-endian, only from the service to the shell:
//
//   u32 magic 0x31534544 ("DES1"), u32 kind, u32 arg, then the kind's payload
//
// | kind | meaning                              | arg             | payload             | fd |
// |------|--------------------------------------|-----------------|---------------------|----|
// | 1    | logged off, a logon is asked for     | 0               | none                | -  |
// | 2    | the logon is being checked           | 0               | none                | -  |
// | 3    | refused; the next logon comes later  | delay in s      | none                | -  |
// | 4    | the session could not start          | 0               | none                | -  |
// | 5    | the session runs: its command window | 0               | user name, UTF-8    | 1  |
// | 6    | what the logon's modules said        | 0               | the text, UTF-8     | -  |
//
// Kind 5 carries the pty's master descriptor (SCM_RIGHTS); the shell's command window owns it
// from then on, and the session's end shows as the pty's end. Kind 6 passes on what the
// authority told the person (a password about to expire), to be shown until the next state. A
// user name or a text is 1 to 255 bytes.
// A packet of any other shape is malformed; the receiver drops it (closing any descriptor it
// carried) and reads on.
//
// One message goes the other way: the shell's greeting (kind 0x100, arg 0, no payload), sent once
// when it starts. The service's end has SO_PASSCRED set, so the kernel attaches the sender's
// credentials: the pid the service learns is velkora's own, whatever the message would claim,
// and the connections on the public socket from that pid are the desktop's own requests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/util/unique_fd.h"

namespace ses::desktop {

inline constexpr std::uint32_t kMagic = 0x31534544;  // "DES1"
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxUserName = 255;
inline constexpr std::size_t kMaxPacketSize = kHeaderSize + kMaxUserName;

enum class Kind : std::uint32_t {
  LoggedOff = 1,
  Checking = 2,
  Refused = 3,
  SessionFailed = 4,
  SessionOpened = 5,
  Notice = 6,
};

struct Message {
  Kind kind = Kind::LoggedOff;
  std::uint32_t delaySeconds = 0;  // Refused
  std::string user;                // SessionOpened
  std::string text;                // Notice
  util::UniqueFd pty;              // SessionOpened: the pty's master
};

// Sends one message without blocking (the channel is the shell's, which reads it at once; a full
// channel means the shell is stuck, and the message is dropped). False with errno set when it was
// not sent, or EINVAL for a message that cannot be encoded.
bool send(int socket, const Message& message);

enum class Received {
  Message,    // `out` holds it
  Nothing,    // no packet waiting (EAGAIN), or interrupted
  Malformed,  // a packet that is not a message; dropped with any descriptor it carried
  Closed,     // the service's end is gone (or the socket failed)
};

// Receives one message; descriptors arrive close-on-exec. Never blocks on a non-blocking socket.
Received receive(int socket, Message& out);

inline constexpr std::uint32_t kGreeting = 0x100;

// The shell's greeting; false with errno set when it was not sent.
bool greet(int socket);

// The service's side: one greeting, with the pid the kernel says sent it (Message), or what else
// came. Anything but a greeting is Malformed, and any descriptor it carried is closed. Never
// blocks.
Received receiveGreeting(int socket, pid_t& pid);

}  // namespace ses::desktop
