// The running session: makes the desktop channel (a socket pair, one end for sesd, one for
// velkora), starts sesd and waits until it is ready, runs velkora on this terminal and watches
// both until the system shuts down, one of them dies, or the session is told to end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "velkora_session/child.h"

namespace velkora_session {

struct SessionPlan {
  std::string sesd;  // full paths of the programs
  std::string velkora;
  std::string runtimeFolder;
  std::string authorityOption;       // "--accounts" or "--pam"
  std::string authorityValue;        // the file or the PAM service
  bool allowSystemAccounts = false;  // passed on to sesd
  std::chrono::milliseconds readyTimeout{15000};
  // Started as root: velkora runs as the desktop user, and the runtime folder and the socket are
  // opened to that user's group and nobody else.
  std::optional<Identity> velkoraAs;
  // Started by a person from a shell (not the console login): velkora offers the key that ends
  // the session from the logon dialog, and its end by that key ends the session as SIGTERM does.
  bool personal = false;
  std::vector<std::string> velkoraEnv;  // with velkoraAs: the environment it starts from
  // Lines of scrollback in each command window, handed to velkora; velkora's default without.
  std::optional<std::size_t> scrollbackLines;
};

// Runs the session to its end and returns the command's exit code: 0 after a shutdown or a
// requested end (SIGTERM, SIGHUP, SIGINT), nonzero when something failed. Says what happened
// on standard error. `systemShutDown`, if given, tells whether the end was the system's clean
// shutdown (Ctrl+Y), and nothing else. Started as root, velkora runs on a pseudo-terminal of its
// own that the session relays to this terminal, with the environment `velkoraEnv` and the
// message catalogues handed over as a descriptor.
int runSession(const SessionPlan& plan, bool* systemShutDown = nullptr);

}  // namespace velkora_session
