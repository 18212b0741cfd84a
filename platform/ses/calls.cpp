// The program's four SES calls (ses/ses.h) on top of the wire codec. Register, wait and return of
// a daemon share the connection that registered it (DaemonTable); every start opens a connection
// of its own for that one call, so workers never wait for each other or for the daemon.
//
// Codes the client itself produces: SES_RC_NOT_REACHABLE when no service answers or it closed the
// connection (also for the rare failure to allocate the daemon's table entry); SES_RC_MALFORMED
// for a reply that is not exactly a valid answer to the request, and for a null record pointer;
// SES_RC_UNKNOWN_DAEMON for a wait or return whose DaemonID has no connection here, without
// touching the network. Everything else is the service's rc. A record is written only on rc 0.
// No call throws into the program: what fails inside one becomes one of these codes.
//
// A registration the service refuses (rc other than 0 in a register reply) still leaves its
// connection as the daemon's, under id 0, the id the daemon then goes on with: its waits and
// returns reach the service, which answers them (0x8B04 from sesd), instead of the client
// inventing an answer for a connection it has.
//
// A wait blocks in recv until the service answers; ending a finite timeout is the service's
// part (0x8B08), so the client never polls or sets timers.
//
// Runs on the program's 32 KiB threads: the biggest frame holds two packets and one reply.
#include <cstring>
#include <memory>

#include "platform/ses/connection.h"
#include "platform/ses/daemons.h"
#include "platform/ses/wire.h"
#include "ses/ses.h"

using ses::client::Connection;
using ses::client::DaemonTable;
namespace wire = ses::wire;

namespace {

// The id a daemon holds when its registration was refused and wrote nothing.
constexpr ULONG kRefusedDaemonId = 0;

// Sends `request`, decodes the answer to it and returns the rc. `out` receives the op and rc of a
// well-formed reply, and its payload only on rc 0; the decoded copy is wiped either way.
APIRET call(Connection& connection, const wire::Packet& request, wire::Op op, wire::Reply& out) {
  wire::Packet packet;
  if (const APIRET rc = connection.exchange(request, packet); rc != 0) return rc;
  wire::Decoded<wire::Reply> reply = wire::decodeReply(packet.bytes(), op);
  if (!reply) return wire::kMalformed;
  if (reply.value.rc == 0) out = reply.value;
  out.op = reply.value.op;
  out.rc = reply.value.rc;
  wire::wipe(reply.value);
  return out.rc;
}

// A daemon call on the connection that registered `daemonId`.
APIRET daemonCall(ULONG daemonId, const wire::Packet& request, wire::Op op, wire::Reply& out) {
  std::shared_ptr<Connection> connection = DaemonTable::instance().find(daemonId);
  if (!connection) return SES_RC_UNKNOWN_DAEMON;
  return call(*connection, request, op, out);
}

}  // namespace

APIRET SESRegisterDaemon(PULONG pulDaemonID, ULONG ulEventList) {
  if (pulDaemonID == nullptr) return SES_RC_MALFORMED;
  try {
    APIRET rc;
    std::optional<Connection> connection = Connection::open(rc);
    if (!connection) return rc;
    wire::Reply reply;
    rc = call(*connection, wire::encodeRegisterRequest(ulEventList), wire::Op::Register, reply);
    if (rc != 0) {
      // Refused by the service: the daemon goes on with id 0 on this connection, and the
      // service answers its waits and returns.
      if (reply.op == wire::Op::Register)
        DaemonTable::instance().bind(kRefusedDaemonId,
                                     std::make_shared<Connection>(std::move(*connection)));
      return rc;
    }
    DaemonTable::instance().bind(reply.daemonId,
                                 std::make_shared<Connection>(std::move(*connection)));
    *pulDaemonID = reply.daemonId;
    return 0;
  } catch (...) {
    return SES_RC_NOT_REACHABLE;
  }
}

APIRET SESWaitEvent(PSESEVENT pSESEvent, ULONG ulTimeout) {
  if (pSESEvent == nullptr) return SES_RC_MALFORMED;
  wire::Reply reply;
  const APIRET rc = daemonCall(pSESEvent->DaemonID, wire::encodeWaitRequest(*pSESEvent, ulTimeout),
                               wire::Op::Wait, reply);
  if (rc == 0) std::memcpy(pSESEvent, &reply.event, sizeof *pSESEvent);
  wire::wipe(reply);
  return rc;
}

APIRET SESReturnEventStatus(PSESEVENT pSESEvent) {
  if (pSESEvent == nullptr) return SES_RC_MALFORMED;
  wire::Reply reply;
  const APIRET rc = daemonCall(pSESEvent->DaemonID, wire::encodeReturnRequest(*pSESEvent),
                               wire::Op::Return, reply);
  wire::wipe(reply);
  return rc;
}

APIRET SESStartEvent(PSESSTARTEVENT pSESStartEvent) {
  if (pSESStartEvent == nullptr) return SES_RC_MALFORMED;
  APIRET rc;
  std::optional<Connection> connection = Connection::open(rc);
  if (!connection) return rc;
  wire::Reply reply;
  rc = call(*connection, wire::encodeStartRequest(*pSESStartEvent), wire::Op::Start, reply);
  wire::wipe(reply);
  return rc;
}
