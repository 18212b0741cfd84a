// Preloaded into the logon worker by the runner's tests: setuid becomes seteuid, as a broken
// identity change would be, so the real uid stays root and root can be taken back. The shell's
// start must notice that and refuse to run the shell.
#include <unistd.h>

extern "C" int setuid(uid_t uid) { return seteuid(uid); }
