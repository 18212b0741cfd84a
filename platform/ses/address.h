// Where the SES service listens: $SES_SOCKET, else $XDG_RUNTIME_DIR/ses/socket, else
// /run/ses/socket. Read afresh for every new connection, so a test can point the client at a
// server of its own. Called by the connection code of the client.
#pragma once

#include <sys/un.h>

namespace ses::client {

// Fills `address` with the service's socket path. False when the path does not fit.
bool serviceAddress(sockaddr_un& address);

}  // namespace ses::client
