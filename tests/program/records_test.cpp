// The SES records keep the original platform's layout byte for byte on every build, since the
// service reads them as raw bytes; MYSESLOGON is the program's own and measures itself.
#include <gtest/gtest.h>

#include <cstddef>

#include "ses/ses.h"

namespace {

// Compares the size and field offsets of the SES records, as this build compiles them, with fixed
// byte counts. A changed field type, order or packing moves at least one number and fails under
// the name of its row. The second test treats MYSESLOGON apart: it holds a pointer, so its
// expected layout depends on the pointer width instead of being one fixed number.
TEST(Records, SizesAndOffsetsMatchTheWireLayout) {
  struct Case {
    const char* what;
    std::size_t actual;
    std::size_t expected;
  };
  // The rows depend on one another, so one changed record can fail several of them. SESEVENT is
  // EventData's offset 52 plus its 288 bytes, 340 in all; SESSTARTEVENT is 8 + 288 = 296.
  // UserToken lies at 52 + 40 = 92 within the event. In SESCHANGEPASSWORD the listed texts start
  // 36 bytes apart, at 40, 76, 112 and 148, and the record ends 32 bytes after the last start, at
  // 180.
  const Case cases[] = {
      {"sizeof SESEVENT", sizeof(SESEVENT), 340},
      {"SESEVENT.DaemonID", offsetof(SESEVENT, DaemonID), 0},
      {"SESEVENT.ReqPID", offsetof(SESEVENT, ReqPID), 4},
      {"SESEVENT.ReqTID", offsetof(SESEVENT, ReqTID), 8},
      {"SESEVENT.SCH", offsetof(SESEVENT, SCH), 12},
      {"SESEVENT.EventID", offsetof(SESEVENT, EventID), 40},
      {"SESEVENT.Event", offsetof(SESEVENT, Event), 44},
      {"SESEVENT.EventStatus", offsetof(SESEVENT, EventStatus), 48},
      {"SESEVENT.EventData", offsetof(SESEVENT, EventData), 52},
      {"SESEVENT.EventData.Logon.UserToken",
       offsetof(SESEVENT, EventData) + offsetof(SESLOGON, UserToken), 92},
      {"sizeof SESSecurityContext", sizeof(SESSecurityContext), 28},
      {"SESSecurityContext.SCS", offsetof(SESSecurityContext, SCS), 24},
      {"sizeof SESSCStatus", sizeof(SESSCStatus), 4},
      {"SCAUTH.AuthorityID", offsetof(SCAUTH, AuthorityID), 3},
      {"sizeof SESEVENTDATA", sizeof(SESEVENTDATA), 288},
      {"sizeof SESLOGON", sizeof(SESLOGON), 80},
      {"SESLOGON.UserName", offsetof(SESLOGON, UserName), 4},
      {"SESLOGON.UserTokenLen", offsetof(SESLOGON, UserTokenLen), 36},
      {"SESLOGON.UserToken", offsetof(SESLOGON, UserToken), 40},
      {"SESLOGON.CUHandle", offsetof(SESLOGON, CUHandle), 72},
      {"SESLOGON.AuthoritySource", offsetof(SESLOGON, AuthoritySource), 76},
      {"sizeof SESUNLOCK", sizeof(SESUNLOCK), 36},
      {"sizeof SESCHANGEPASSWORD", sizeof(SESCHANGEPASSWORD), 180},
      {"SESCHANGEPASSWORD.ChangerPassword", offsetof(SESCHANGEPASSWORD, ChangerPassword), 40},
      {"SESCHANGEPASSWORD.UserName", offsetof(SESCHANGEPASSWORD, UserName), 76},
      {"SESCHANGEPASSWORD.UserPassword", offsetof(SESCHANGEPASSWORD, UserPassword), 112},
      {"SESCHANGEPASSWORD.System", offsetof(SESCHANGEPASSWORD, System), 148},
      {"sizeof SESPROFILE", sizeof(SESPROFILE), 72},
      {"SESPROFILE.System", offsetof(SESPROFILE, System), 40},
      {"sizeof SESIA", sizeof(SESIA), 72},
      {"SESIA.UserToken", offsetof(SESIA, UserToken), 40},
      {"sizeof SESSENDSECURITYCONTEXT", sizeof(SESSENDSECURITYCONTEXT), 16},
      {"SESSENDSECURITYCONTEXT.AuthorityID", offsetof(SESSENDSECURITYCONTEXT, AuthorityID), 12},
      {"sizeof SESPROCESSCREATION", sizeof(SESPROCESSCREATION), 288},
      {"SESPROCESSCREATION.Context", offsetof(SESPROCESSCREATION, Context), 260},
      {"SECURITYCONTEXT.ContextStatus", offsetof(SECURITYCONTEXT, ContextStatus), 24},
      {"sizeof SESCREATEHANDLENOTIFY", sizeof(SESCREATEHANDLENOTIFY), 28},
      {"SESCREATEHANDLENOTIFY.UIANumberLinAddr", offsetof(SESCREATEHANDLENOTIFY, UIANumberLinAddr),
       24},
      {"sizeof SESREQUESTSCS", sizeof(SESREQUESTSCS), 4},
      {"sizeof SESSTARTEVENT", sizeof(SESSTARTEVENT), 296},
      {"SESSTARTEVENT.EventStatus", offsetof(SESSTARTEVENT, EventStatus), 4},
      {"SESSTARTEVENT.EventData", offsetof(SESSTARTEVENT, EventData), 8},
  };
  // EXPECT rather than ASSERT, so one run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(Records, MySesLogonMeasuresTheWholeRecord) {
  // The daemon stores sizeof(MYSESLOGON): 8 on the 32-bit build, where the pointer follows the
  // 16-bit size at offset 4, not the 6 bytes that carry values.
  EXPECT_EQ(offsetof(MYSESLOGON, pSESLogon), sizeof(void*) == 4 ? 4u : 8u);
  // With 8-byte pointers the 16-bit size is followed by six bytes of padding, which puts the
  // pointer at 8 and the end at 16. With 4-byte pointers the padding is two bytes and the end is
  // at 8.
  EXPECT_EQ(sizeof(MYSESLOGON), sizeof(void*) == 4 ? 8u : 16u);
}

}  // namespace
