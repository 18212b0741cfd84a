// Records, codes and calls shared with the Security Enabling Services (SES).
// Every record that crosses to SES has the 32-bit layout of the original platform on every build:
// fixed-width fields, and pointer-typed members that the program never follows kept as 32-bit
// values.
#pragma once

#include <cstddef>

#include "platform/os2def.h"

typedef ULONG HSUBJECT;

struct SCAUTH {
  BYTE Flags[3];
  BYTE AuthorityID;
};

union SESSCStatus {
  ULONG SCStat;
  SCAUTH SCAuth;
};

struct SESSecurityContext {
  ULONG CUH;
  ULONG AUH;
  ULONG CGH;
  ULONG AGH;
  ULONG CPH;
  ULONG APH;
  SESSCStatus SCS;
};

struct SECURITYCONTEXT {
  HSUBJECT CUH;
  HSUBJECT AUH;
  HSUBJECT CGH;
  HSUBJECT AGH;
  HSUBJECT CPH;
  HSUBJECT APH;
  ULONG ContextStatus;
};

struct SESLOGON {
  ULONG UserNameLen;
  CHAR UserName[32];
  ULONG UserTokenLen;
  CHAR UserToken[32];
  ULONG CUHandle;
  ULONG AuthoritySource;
};
typedef SESLOGON* PSESLOGON;

struct SESUNLOCK {
  ULONG UserTokenLen;
  CHAR UserToken[32];
};

struct SESCHANGEPASSWORD {
  ULONG ChangerNameLen;
  CHAR ChangerName[32];
  ULONG ChangerPasswordLen;
  CHAR ChangerPassword[32];
  ULONG UserNameLen;
  CHAR UserName[32];
  ULONG UserPasswordLen;
  CHAR UserPassword[32];
  ULONG SystemLen;
  CHAR System[32];
};

struct SESPROFILE {
  ULONG UserNameLen;
  CHAR UserName[32];
  ULONG SystemLen;
  CHAR System[32];
};

struct SESIA {
  ULONG UserNameLen;
  CHAR UserName[32];
  ULONG UserTokenLen;
  CHAR UserToken[32];
};

struct SESSENDSECURITYCONTEXT {
  ULONG pMessageLength;  // a 32-bit address on the original platform; never followed here
  ULONG pMessage;        // likewise
  ULONG Timeout;
  ULONG AuthorityID;
};

struct SESPROCESSCREATION {
  CHAR ProgramName[260];
  SECURITYCONTEXT Context;
};

struct SESCREATEHANDLENOTIFY {
  ULONG Reserved1;
  ULONG Reserved2;
  ULONG Reserved3;
  ULONG Reserved4;
  ULONG UISControlBlockLinAddr;
  ULONG UISHandleLinAddr;
  ULONG UIANumberLinAddr;
};
typedef SESCREATEHANDLENOTIFY SESDELETEHANDLENOTIFY;

struct SESREQUESTSCS {
  ULONG RequestSCS;
};

union SESEVENTDATA {
  SESLOGON Logon;
  SESUNLOCK Unlock;
  SESCHANGEPASSWORD ChangePassword;
  SESPROFILE Profile;
  SESIA IA;
  SESSENDSECURITYCONTEXT SendSecurityContext;
  SESPROCESSCREATION ProcessCreation;
  SESCREATEHANDLENOTIFY CreateHandleNotify;
  SESDELETEHANDLENOTIFY DeleteHandleNotify;
  SESREQUESTSCS RequestSCS;
};

struct SESEVENT {
  ULONG DaemonID;
  ULONG ReqPID;
  ULONG ReqTID;
  SESSecurityContext SCH;
  ULONG EventID;
  ULONG Event;
  ULONG EventStatus;
  SESEVENTDATA EventData;
};
typedef SESEVENT* PSESEVENT;

struct SESSTARTEVENT {
  ULONG Event;
  ULONG EventStatus;
  SESEVENTDATA EventData;
};
typedef SESSTARTEVENT* PSESSTARTEVENT;

// The logon dialog's creation parameters: the program's own record, holding a real pointer.
struct MYSESLOGON {
  USHORT usStructSize;  // sizeof(MYSESLOGON), the whole record
  PSESLOGON pSESLogon;
};
typedef MYSESLOGON* PMYSESLOGON;

static_assert(sizeof(SESSecurityContext) == 28);
static_assert(sizeof(SECURITYCONTEXT) == 28);
static_assert(sizeof(SESLOGON) == 80);
static_assert(offsetof(SESLOGON, UserTokenLen) == 36);
static_assert(offsetof(SESLOGON, UserToken) == 40);
static_assert(offsetof(SESLOGON, CUHandle) == 72);
static_assert(offsetof(SESLOGON, AuthoritySource) == 76);
static_assert(sizeof(SESUNLOCK) == 36);
static_assert(sizeof(SESCHANGEPASSWORD) == 180);
static_assert(offsetof(SESCHANGEPASSWORD, System) == 148);
static_assert(sizeof(SESPROFILE) == 72);
static_assert(sizeof(SESIA) == 72);
static_assert(sizeof(SESSENDSECURITYCONTEXT) == 16);
static_assert(sizeof(SESPROCESSCREATION) == 288);
static_assert(offsetof(SESPROCESSCREATION, Context) == 260);
static_assert(sizeof(SESCREATEHANDLENOTIFY) == 28);
static_assert(sizeof(SESREQUESTSCS) == 4);
static_assert(sizeof(SESEVENTDATA) == 288);
static_assert(sizeof(SESEVENT) == 340);
static_assert(offsetof(SESEVENT, SCH) == 12);
static_assert(offsetof(SESEVENT, EventID) == 40);
static_assert(offsetof(SESEVENT, Event) == 44);
static_assert(offsetof(SESEVENT, EventStatus) == 48);
static_assert(offsetof(SESEVENT, EventData) == 52);
static_assert(offsetof(SESEVENT, EventData) + offsetof(SESLOGON, UserToken) == 92);
static_assert(sizeof(SESSTARTEVENT) == 296);
static_assert(offsetof(SESSTARTEVENT, EventData) == 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MYSESLOGON) == 8);
static_assert(offsetof(MYSESLOGON, pSESLogon) == 4);
#endif

// Event codes the program knows, as whole 32-bit values.
#define SES_EVENT_LOGON_REQUEST 0x20000004UL
#define SES_EVENT_LOGON_DONE 0x40000004UL
#define SES_EVENT_LOGOFF_DONE 0x40000008UL
#define SES_EVENT_SHUTDOWN_DONE 0x40000010UL
#define SES_EVENT_NOTIFY 0x00800000UL
#define SES_EVENT_LOGOFF_STARTING 0x08000008UL
#define SES_EVENT_SHUTDOWN_STARTING 0x08000010UL

// Event numbers (codes without the bits 0x20000000, 0x40000000 and 0x08000000).
#define SES_EVENTNUM_LOGON 4UL
#define SES_EVENTNUM_LOGOFF 8UL
#define SES_EVENTNUM_SHUTDOWN 16UL
#define SES_EVENTNUM_NOTIFY 0x00800000UL

// The daemon's registration list: the four event numbers as a bit set.
#define SES_DAEMON_EVENTS 0x0080001CUL

// Status values the daemon writes into EventStatus.
#define SES_STATUS_SERVED 0UL
#define SES_STATUS_LOGON_ENTERED 1UL
#define SES_STATUS_LOGON_REJECTED 2UL
#define SES_STATUS_LOGON_FAILED 0x8AC7UL

// Return codes.
#define SES_RC_OK 0UL
#define SES_RC_RETURNED_FAILED 0x8AC7UL   // SESReturnEventStatus: counts as success
#define SES_RC_NOTHING_TO_START 0x8ACDUL  // SESStartEvent: counts as success
#define SES_RC_NOT_REACHABLE 0x8B01UL
#define SES_RC_MALFORMED 0x8B02UL
#define SES_RC_NOT_PERMITTED 0x8B03UL
#define SES_RC_UNKNOWN_DAEMON 0x8B04UL
#define SES_RC_NOT_SUPPORTED 0x8B05UL
#define SES_RC_ALREADY_SERVED 0x8B06UL
#define SES_RC_NO_EVENT 0x8B07UL
#define SES_RC_TIMEOUT 0x8B08UL

#define SES_WAIT_FOREVER 0xFFFFFFFFUL

// The four calls; implemented by platform/ses.
APIRET SESRegisterDaemon(PULONG pulDaemonID, ULONG ulEventList);
APIRET SESWaitEvent(PSESEVENT pSESEvent, ULONG ulTimeout);
APIRET SESReturnEventStatus(PSESEVENT pSESEvent);
APIRET SESStartEvent(PSESSTARTEVENT pSESStartEvent);
