// A pseudo-terminal for tests: a program (a display in this process, or a child started on the
// terminal side as its controlling terminal) gets the terminal side; the test reads what was
// written to it and types on the other side, or on a terminal link beside it. Used by the display,
// terminal-restore and account tool tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace testsupport {

class Pty {
 public:
  // `linked`: the terminal's bytes travel over a socket pair instead (a terminal link, as
  // velkora-session hands one to velkora), while the terminal side keeps the modes and the size;
  // the program then reads and writes linkEnd(), and the test the pair's other end.
  explicit Pty(int cols = 80, int rows = 24, bool linked = false);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && (!linked_ || link_ >= 0); }
  // The terminal side; -1 once a child holds it.
  int terminal() const { return terminal_; }
  int master() const { return master_; }
  // Where the program reads and writes the terminal's bytes: the link's end, else the terminal.
  int bytesSide() const { return linked_ ? linkEnd_ : terminal_; }

  // Starts a child in a session of its own with the terminal side as its controlling terminal
  // and standard input, output and error; it runs `child` (which usually does not return) and
  // exits 127 if it does. The test keeps only the other side. Returns the child's pid, -1 on
  // failure.
  pid_t spawn(const std::function<void()>& child);

  void setSize(int cols, int rows);
  void type(std::string_view bytes);

  // Appends what arrives within `wait`; false when nothing came or the terminal side is closed.
  bool readSome(std::string& out, std::chrono::milliseconds wait);
  // Reads until `needle` has appeared in what was read, the terminal side closed or a guard time
  // passed; returns all of it.
  std::string readUntil(std::string_view needle,
                        std::chrono::milliseconds guard = std::chrono::seconds(10));
  // Reads until the terminal side is closed (every process holding it ended), guarded.
  std::string readToEnd(std::chrono::milliseconds guard = std::chrono::seconds(30));
  // Reads whatever arrives until nothing has come for `quietMs`.
  std::string readQuiet(int quietMs);
  // Everything written to the terminal side before this call and not read yet: a mark written
  // there after it comes out behind it, so reading up to the mark takes exactly those bytes.
  std::string readWritten(std::chrono::milliseconds guard = std::chrono::seconds(10));

  // Closes this side, as a person closes a terminal window.
  void hangUp();

 private:
  int ours() const { return linked_ ? link_ : master_; }

  int master_ = -1;
  int terminal_ = -1;
  bool linked_ = false;
  int link_ = -1, linkEnd_ = -1;  // the test's end of the link and the program's
  bool closed_ = false;           // the terminal side is gone (read gave EOF or EIO)
};

}  // namespace testsupport
