// The account file, its hashes and the file authority. Hashing uses libxcrypt's reentrant calls
// with the crypt state on the heap (it is some 32 KiB) and wiped after each use.
#include "auth/account_file.h"

#include <crypt.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/cp437/cp437.h"
#include "platform/util/messages.h"
#include "platform/util/unique_fd.h"

namespace auth {
namespace {

// Decides a logon against a text file of crypt hashes, and lends the account tool the same
// parsing, formatting and hashing. A check reads the file, parses it and verifies the password
// against the matching entry. Nothing is cached between checks, so a changed file counts at the
// next one. A file that cannot be read or parsed gives a temporary failure, not a refusal.
constexpr std::size_t kMaxChars = 31;
constexpr off_t kMaxFileSize = 1 << 20;

// Why the text cannot be typed in the logon dialog, or an empty view.
std::string_view typeableProblem(std::string_view utf8) {
  if (utf8.empty()) return util::marked("is empty");
  std::size_t chars = 0;
  while (!utf8.empty()) {
    const cp437::Decoded d = cp437::decodeUtf8(utf8);
    // A genuine U+FFFD takes three bytes in UTF-8, so length 1 marks a bad byte; the real
    // character goes on to the code page check.
    if (d.length == 0 || (d.ch == 0xFFFD && d.length == 1))
      return util::marked("is not valid UTF-8");
    if (d.ch < 0x20 || d.ch == 0x7F) return util::marked("contains a control character");
    if (!cp437::fromUnicode(d.ch))
      return util::marked("contains a character outside code page 437");
    utf8.remove_prefix(d.length);
    // Counts characters, not bytes: 31 two-byte letters (62 bytes) pass, and a 32nd character is
    // refused.
    if (++chars > kMaxChars) return util::marked("is longer than 31 characters");
  }
  return {};
}

// Checks the shape only, not whether crypt knows the method. A space, a control character or a
// byte above '~' fails, so a file with CRLF line ends is refused because '\r' stays at the end of
// the hash.
bool validHash(std::string_view hash) {
  if (hash.size() < 2 || hash.front() != '$') return false;
  for (char c : hash) {
    if (c <= ' ' || c > '~' || c == ':') return false;
  }
  return true;
}

// The destructor wipes the state on every return path. crypt_rn's result points into this memory,
// so it must be copied or compared before the state goes away.
struct CryptState {
  crypt_data data{};
  ~CryptState() { explicit_bzero(&data, sizeof data); }
};

// crypt_gensalt_ra returns malloc memory, which must go back through free, not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::string errnoText(int err) { return strerror(err); }

}  // namespace

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Accepted:
      return "accepted";
    case Outcome::Refused:
      return "refused";
    case Outcome::TemporaryFailure:
      return "temporary failure";
  }
  return "unknown";
}

// The colon needs its own test because it is printable and would pass typeableProblem, yet it ends
// the name in the file. A password may hold one, since only its hash is stored.
std::string_view nameProblem(std::string_view utf8Name) {
  if (utf8Name.find(':') != std::string_view::npos) return util::marked("contains ':'");
  return typeableProblem(utf8Name);
}

std::string_view passwordProblem(std::string_view utf8Password) {
  return typeableProblem(utf8Password);
}

// One bad line rejects the whole file, so a caller never works with, or writes back, a partial
// list.
std::optional<std::vector<Account>> parseAccounts(std::string_view text, std::string& error) {
  std::vector<Account> accounts;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed: find gives npos, the line is the whole rest,
    // and the text becomes empty.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    const std::string_view hash =
        colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    // The split is at the first colon, so in "anna:$y$x:1" the hash part is "$y$x:1", which
    // validHash refuses for its second colon.
    if (colon == std::string_view::npos || !nameProblem(name).empty() || !validHash(hash)) {
      error = util::format(util::tr("line %zu is not a valid name:hash entry"), lineNo);
      return std::nullopt;
    }
    // Names are unique in a parsed list, so code that stops at the first match has found the only
    // one.
    for (const Account& a : accounts) {
      if (a.name == name) {
        error = util::format(util::tr("line %zu repeats the account '%s'"), lineNo, a.name.c_str());
        return std::nullopt;
      }
    }
    accounts.push_back({std::string(name), std::string(hash)});
  }
  return accounts;
}

// The reverse of parseAccounts, but without its checks: names and hashes must already be valid, or
// the next read refuses the file. An empty list gives an empty text, which parses as no accounts.
std::string formatAccounts(const std::vector<Account>& accounts) {
  std::string text;
  for (const Account& a : accounts) text += a.name + ":" + a.hash + "\n";
  return text;
}

std::optional<std::string> hashPassword(std::string_view password) {
  // With no prefix, cost or random bytes given, the library chooses all three. The salt is new on
  // each call, so hashing one password twice gives different texts.
  std::unique_ptr<char, FreeDeleter> setting(crypt_gensalt_ra(nullptr, 0, nullptr, 0));
  if (!setting) return std::nullopt;
  auto state = std::make_unique<CryptState>();
  std::string phrase(password);  // crypt wants a NUL-terminated phrase
  const char* out = crypt_rn(phrase.c_str(), setting.get(), &state->data, sizeof state->data);
  explicit_bzero(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

bool verifyPassword(std::string_view password, std::string_view hash) {
  auto state = std::make_unique<CryptState>();
  // The stored hash doubles as the setting: it carries the method, cost and salt, so the right
  // password reproduces it exactly.
  const std::string setting(hash);
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), &state->data, sizeof state->data);
  explicit_bzero(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = strlen(out);
  if (n != hash.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff and the loop never stops early, so its time does not show where
  // the first mismatch is.
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
  return diff == 0;
}

std::optional<std::string> readAccountFile(const std::string& path, std::string& error,
                                           bool* missing) {
  if (missing) *missing = false;
  // Non-blocking and without following links: a FIFO or a device put in its place is refused
  // below instead of hanging the open.
  const util::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Saved at once, because the formatting below may change errno.
    const int err = errno;
    // ENOENT also covers a missing parent folder. Other failures, such as a link refused by
    // O_NOFOLLOW, leave the flag false.
    if (missing) *missing = err == ENOENT;
    error = util::format(util::tr("cannot open account file %s: %s"), path.c_str(),
                         errnoText(err).c_str());
    return std::nullopt;
  }
  struct stat st {};
  // This and the following checks look at the open descriptor, so they hold for the very file that
  // is read, even if the path is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = util::format(util::tr("account file %s is not a regular file"), path.c_str());
    return std::nullopt;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    error = util::format(util::tr("account file %s is owned by another user"), path.c_str());
    return std::nullopt;
  }
  // Only write bits count: mode 0640 passes, 0660 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = util::format(
        util::tr("account file %s can be written by group or others (chmod 600 it)"), path.c_str());
    return std::nullopt;
  }
  if (st.st_size > kMaxFileSize) {
    error = util::format(util::tr("account file %s is too large"), path.c_str());
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = util::format(util::tr("cannot read account file %s: %s"), path.c_str(),
                           errnoText(errno).c_str());
      return std::nullopt;
    }
    // The file shrank after fstat; the resize below drops the unread tail of NULs.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// A relative or empty variable counts as unset, so the result is an absolute path or empty.
std::string defaultAccountPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/velkora/accounts";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/velkora/accounts";
  return {};
}

Outcome AccountFileAuthority::check(std::string_view user, std::string_view password,
                                    std::string& error) {
  const std::optional<std::string> text = readAccountFile(path_, error);
  if (!text) return Outcome::TemporaryFailure;
  std::string parseError;
  const auto accounts = parseAccounts(*text, parseError);
  if (!accounts) {
    error = "account file " + path_ + ": " + parseError;
    return Outcome::TemporaryFailure;
  }
  for (const Account& a : *accounts) {
    if (a.name == user)
      return verifyPassword(password, a.hash) ? Outcome::Accepted : Outcome::Refused;
  }
  // An unknown name costs the same hashing work as a known one.
  (void)hashPassword(password);
  return Outcome::Refused;
}

}  // namespace auth
