// Run by the spawn tests as the child: writes what it was started with to the descriptor named by
// its one argument, one fact per line, and exits 0.
//   fd N DEV INO     every open descriptor (the one that lists them left out)
//   blocked N        every blocked signal
//   ignored N        every ignored signal
//   leader 0|1       whether it leads a session of its own
//   deathsig N       its parent-death signal
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int out = std::atoi(argv[1]);
  std::string text;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd == dirfd(dir) || fstat(fd, &st) != 0) continue;
    text += "fd " + std::to_string(fd) + " " + std::to_string(st.st_dev) + " " +
            std::to_string(st.st_ino) + "\n";
  }
  closedir(dir);
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) text += "blocked " + std::to_string(sig) + "\n";
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
      text += "ignored " + std::to_string(sig) + "\n";
  }
  text += std::string("leader ") + (getsid(0) == getpid() ? "1" : "0") + "\n";
  int deathSignal = 0;
  prctl(PR_GET_PDEATHSIG, &deathSignal, 0, 0, 0);
  text += "deathsig " + std::to_string(deathSignal) + "\n";
  return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4;
}
