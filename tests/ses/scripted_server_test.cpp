// The scripted SES server's own promises that the client tests do not already show: the
// environment and the temporary folder are put back, and malformed packets are refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/ses/wire.h"
#include "tests/support/scripted_ses_server.h"

namespace {

// Returning a copy keeps the value usable after setenv or unsetenv changes the environment, and
// nullopt tells an unset variable from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScriptedSesServer, PointsSesSocketAtItsPrivateFolderAndPutsEverythingBack) {
  // Putting back a value and putting back its absence are different outcomes, so the body runs
  // once for each.
  for (const char* before : {"/somewhere/else", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(before ? before : "(unset)");
    before ? setenv("SES_SOCKET", before, 1) : unsetenv("SES_SOCKET");
    // Declared outside the inner block so the path can still be checked after the server's
    // destructor has run.
    std::string folder;
    {
      sestest::ScriptedSesServer server;
      EXPECT_EQ(env("SES_SOCKET"), server.socketPath());
      folder = server.socketPath().substr(0, server.socketPath().rfind('/'));
      struct stat info {};
      ASSERT_EQ(stat(folder.c_str(), &info), 0);
      // The mask drops the file type bits and leaves the permissions: the owner has full access,
      // group and others none.
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      ASSERT_EQ(stat(server.socketPath().c_str(), &info), 0);
      EXPECT_TRUE(S_ISSOCK(info.st_mode));
    }
    EXPECT_EQ(env("SES_SOCKET"), before ? std::optional<std::string>(before) : std::nullopt);
    EXPECT_NE(access(folder.c_str(), F_OK), 0);
  }
  unsetenv("SES_SOCKET");
}

TEST(ScriptedSesServer, AnswersAMalformedRequestWithMalformedAndCloses) {
  sestest::ScriptedSesServer server;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, server.socketPath().c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const ses::wire::Packet request = ses::wire::encodeRegisterRequest(SES_DAEMON_EVENTS);
  // A register request is a bare 12-byte header, so this sends 11 bytes. SOCK_SEQPACKET keeps
  // packet boundaries, so the server sees one short packet instead of waiting for the missing
  // byte.
  ASSERT_EQ(send(fd, request.bytes().data(), request.size() - 1, 0),
            static_cast<ssize_t>(request.size() - 1));
  std::uint8_t reply[400];
  const ssize_t received = recv(fd, reply, sizeof reply, 0);
  ASSERT_GT(received, 0);
  const auto decoded =
      ses::wire::decodeReply({reply, static_cast<std::size_t>(received)}, ses::wire::Op::Register);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value.rc, SES_RC_MALFORMED);
  EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 0);  // closed
  // The refused packet must not be counted as a registration.
  EXPECT_EQ(server.registrations(), 0u);
  close(fd);
}

}  // namespace
