// The SES event cycle through the real client and a real sesd process, beside its floor: two raw
// SOCK_SEQPACKET round trips of 352 bytes between two processes. Both run in the same process
// and run; main() prints their medians and the ratio (budget: at most 1.5).
//
// The cycle: a notify from this thread; sesd hands the event to a daemon thread waiting in
// SESWaitEvent, which returns it with SESReturnEventStatus; sesd then answers the notify.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/ses/wire.h"
#include "ses/ses.h"

namespace {

constexpr std::size_t kPacketSize = 352;

// A child process that echoes every packet on its end of a socket pair until it closes.
struct EchoPeer {
  int fd = -1;
  pid_t pid = -1;
  EchoPeer() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(pair[0]);
      std::array<char, kPacketSize> buffer{};
      ssize_t n;
      while ((n = recv(pair[1], buffer.data(), buffer.size(), 0)) > 0) {
        if (send(pair[1], buffer.data(), static_cast<size_t>(n), 0) != n) break;
      }
      _exit(0);
    }
    close(pair[1]);
    fd = pair[0];
  }
  ~EchoPeer() {
    if (fd >= 0) close(fd);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

void RawTwoRoundTrips(benchmark::State& state) {
  EchoPeer peer;
  if (peer.fd < 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::array<char, kPacketSize> out{};
  std::array<char, kPacketSize> in{};
  for (auto _ : state) {
    for (int trip = 0; trip < 2; ++trip) {
      if (send(peer.fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()) ||
          recv(peer.fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size())) {
        state.SkipWithError("echo failed");
        return;
      }
    }
  }
}

// A real sesd on a socket in a private temporary folder, with an empty account file (the cycle
// needs no logon), and a daemon thread serving the notify event through the program's calls.
class Service {
 public:
  Service() {
    char pattern[] = "/tmp/ses-cycle-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::string accounts = dir_ + "/accounts";
    close(open(accounts.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    socket_ = dir_ + "/run/socket";
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(status[1], 3);
      execl(SESD_BINARY, SESD_BINARY, "--socket", socket_.c_str(), "--accounts", accounts.c_str(),
            "--log", (dir_ + "/log").c_str(), "--status-fd", "3", nullptr);
      _exit(127);
    }
    close(status[1]);
    char ready[6] = {};
    const bool up = read(status[0], ready, sizeof ready) == sizeof ready;
    close(status[0]);
    if (!up) return;
    setenv("SES_SOCKET", socket_.c_str(), 1);
    ULONG id = 0;
    if (SESRegisterDaemon(&id, SES_EVENTNUM_NOTIFY) != 0) return;
    daemon_ = std::thread([id] {
      SESEVENT event{};
      for (;;) {
        memset(&event, 0, sizeof event);
        event.DaemonID = id;
        if (SESWaitEvent(&event, SES_WAIT_FOREVER) != 0) return;  // the service has gone
        event.DaemonID = id;
        event.EventStatus = SES_STATUS_SERVED;
        if (SESReturnEventStatus(&event) != 0) return;
      }
    });
    notifier_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    ok_ = connect(notifier_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Service() {
    if (notifier_ >= 0) close(notifier_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (daemon_.joinable()) daemon_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }

  bool notify() {
    const ses::wire::Packet request = ses::wire::encodeNotifyRequest();
    if (send(notifier_, request.bytes().data(), request.size(), 0) !=
        static_cast<ssize_t>(request.size()))
      return false;
    ses::wire::Packet packet;
    const auto buffer = packet.buffer();
    const ssize_t n = recv(notifier_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    packet.setSize(static_cast<std::size_t>(n));
    const auto reply = ses::wire::decodeReply(packet.bytes(), ses::wire::Op::Notify);
    return reply && reply.value.rc == 0;
  }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  int notifier_ = -1;
  std::thread daemon_;
  bool ok_ = false;
};

void SesEventCycle(benchmark::State& state) {
  Service service;
  if (!service.ok()) {
    state.SkipWithError("sesd did not start");
    return;
  }
  for (auto _ : state) {
    if (!service.notify()) {
      state.SkipWithError("notify failed");
      return;
    }
  }
}

BENCHMARK(RawTwoRoundTrips)->Repetitions(11)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SesEventCycle)->Repetitions(11)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps the medians while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto raw = reporter.medians.find("RawTwoRoundTrips");
  const auto cycle = reporter.medians.find("SesEventCycle");
  if (raw != reporter.medians.end() && cycle != reporter.medians.end() && raw->second > 0) {
    std::printf("median raw two round trips: %.2f us\nmedian SES event cycle: %.2f us\n",
                raw->second, cycle->second);
    std::printf("ratio: %.2f (budget: at most 1.50)\n", cycle->second / raw->second);
  }
  benchmark::Shutdown();
  return 0;
}
