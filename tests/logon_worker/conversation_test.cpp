// The check's PAM conversation as the logon worker holds it, with the worker running as an
// ordinary user (a temporary Unix account) and PAM under pam_wrapper, the stack being our test
// module; the test plays the service on the worker's socket. The worker answers the name and the
// first hidden prompt itself; every other prompt and what the module says reach the service in
// the module's order and words, up to the full length a text may have, and the answers reach the
// module whole and in order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/logon_worker/runner_harness.h"
#include "tests/support/pam_wrapper.h"
#include "tests/support/read_all.h"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
namespace w = ses::worker;
using testsupport::readFile;

// Exactly `size` bytes of words in two-, three- and four-byte UTF-8 (German, Chinese, Japanese,
// an emoji), ASCII dots at the end to make up the size.
std::string utf8Words(std::size_t size) {
  const char* const words[] = {"Grüße",     "日本語の",         "Übermäßig", "中文提示",
                               "Schlüssel", "\xF0\x9F\x94\x91", "öffnen",    "確認コード"};
  std::string text;
  for (std::size_t i = 0;; ++i) {
    const std::string word = std::string(text.empty() ? "" : " ") + words[i % std::size(words)];
    if (text.size() + word.size() > size) break;
    text += word;
  }
  text.append(size - text.size(), '.');
  return text;
}

class WorkerConversation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the worker as a temporary Unix account: needs root";
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(person.ok());
    // The account reads the stack and the module here (the build may be out of its reach) and
    // writes what the module got.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    fs::copy_file(TEST_PAM_MODULE, module);
    fs::create_directories(dir / "pam.d");
    fs::create_directories(dir / "out");
    ASSERT_EQ(chown((dir / "out").c_str(), person.uid(), person.gid()), 0);
  }

  // A worker, as the account, with a PAM service whose auth line is our module with `chat`.
  Worker start(const std::string& chat) {
    std::ofstream(dir / "pam.d/velkora-test")
        << "auth required " << module << " askname answers=" << answers << " password=geheim "
        << chat << "\naccount required " << module << "\n";
    return Worker({"--pam", "velkora-test"}, testsupport::pamWrapperEnvironment(dir / "pam.d"),
                  std::make_pair(person.uid(), person.gid()));
  }

  // The check, answered with `replies`: the transcript; the logon must be accepted and the worker
  // end once told to.
  std::vector<std::string> accepted(Worker& worker, const std::vector<std::string>& replies) {
    worker.check("Gast", "geheim");
    std::vector<std::string> transcript;
    const auto answer = worker.converse(replies, transcript);
    EXPECT_TRUE(answer && answer->outcome == auth::Outcome::Accepted)
        << (answer ? answer->why : "no answer") << "\n"
        << ::testing::PrintToString(transcript);
    worker.order(w::Kind::End);
    EXPECT_TRUE(worker.closed());
    EXPECT_EQ(worker.waitExit(), 0);
    struct stat written {};
    EXPECT_EQ(stat(answers.c_str(), &written), 0);
    EXPECT_EQ(written.st_uid, person.uid()) << "PAM ran as the account";
    return transcript;
  }

  TempDir dir{"velkora-conversation"};
  testsupport::UnixAccount person{"vkcv"};
  std::string module = dir / "velkora_test_pam.so";
  std::string answers = dir / "out/answers";
};

// The name and the password stay with the worker; the module's own prompts and words reach the
// service one by one in its order, and its answers come back in theirs.
TEST_F(WorkerConversation, PromptsAndWordsKeepTheModulesOrderAndAnswersComeBackInTheirs) {
  Worker worker = start(
      "[info=Willkommen zur\xC3\xBC"
      "ck] hidden=Kode-4711 [error=Letzter Versuch] info=Noch-eins shown=Dunkelblau "
      "hidden=Kode-0815 info=Fertig");
  const std::vector<std::string> transcript =
      accepted(worker, {"Kode-4711", "Dunkelblau", "Kode-0815"});
  const std::vector<std::string> expected = {
      "said: Willkommen zur\xC3\xBC"
      "ck",
      "hidden: Einmalcode: ",
      "said: Letzter Versuch",
      "said: Noch-eins",
      "shown: Lieblingsfarbe? ",
      "hidden: Einmalcode: ",
      "said: Fertig"};
  EXPECT_EQ(transcript, expected);
  EXPECT_EQ(readFile(answers),
            "name Gast\npassword geheim\nhidden Kode-4711\nshown Dunkelblau\nhidden Kode-0815\n");
}

// A prompt as long as a text may be, in words of several-byte characters, reaches the service
// whole with only its control characters gone; a longer one is cut before the character that would
// not fit. The answer as long as PAM takes one (511 bytes and the NUL) reaches the module whole.
TEST_F(WorkerConversation, TextsAsLongAsTheyMayBeArriveWhole) {
  const std::string full = utf8Words(w::kMaxText);
  ASSERT_EQ(full.size(), 512u);
  std::string controlled = full;
  // ESC, BEL, DEL and a C1 control (CSI) between the words: none is part of what is shown.
  for (const char* control : {"\x1B", "\x07", "\x7F", "\xC2\x9B"})
    controlled.insert(controlled.find(' ', controlled.size() / 2), control);
  const std::string cutMidCharacter = utf8Words(w::kMaxText - 1) + "字";
  const std::string reply = utf8Words(auth::kAnswerCapacity - 1);
  ASSERT_EQ(reply.size(), 511u);
  std::ofstream(dir / "reply") << reply;

  struct Case {
    const char* what;
    std::string prompt;
    std::string shown;
  };
  const Case cases[] = {
      {"at the limit", full, full},
      {"with control characters", controlled, full},
      {"beyond the limit", cutMidCharacter, utf8Words(w::kMaxText - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(answers);
    std::ofstream(dir / "prompt") << c.prompt;
    Worker worker = start("prompt=@" + (dir / "prompt") + " hidden=@" + (dir / "reply"));
    const std::vector<std::string> transcript = accepted(worker, {reply});
    ASSERT_EQ(transcript.size(), 1u) << ::testing::PrintToString(transcript);
    EXPECT_EQ(transcript[0], "hidden: " + c.shown);
    EXPECT_EQ(readFile(answers), "name Gast\npassword geheim\nhidden " + reply + "\n");
  }
}

}  // namespace
}  // namespace runner_test
