// Raw QUIC stream throughput on loopback: one stream, then 8 concurrent streams on one connection.
// The receiving side runs in a child process, as the storage agent does, so that each side has its
// own QUIC thread and its CPU time can be told apart.
// Prints "NAME: VALUE UNIT" lines; bench/run adds the SHA-256 ceiling and the ratio.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/quic/quic.h"
#include "tests/support/test_pki.h"

namespace {

using namespace std::chrono_literals;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }
double cpuSeconds(const rusage& usage) { return seconds(usage.ru_utime) + seconds(usage.ru_stime); }

rusage selfUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// The receiving side: reads every stream to its end, answers with its own end of stream, and
// reports the CPU time it spent on the first stream through `report` before it exits.
[[noreturn]] void runSink(const testpki::IssuedCertificate& server, const std::string& caPem, int portPipe, int report) {
  auto listening = quic::listen("127.0.0.1:0", {server.certificatePem, server.keyPem, caPem, "", "tamlo-data-plane/1"});
  if (!listening) std::_Exit(3);
  const int port = (*listening)->port();
  if (write(portPipe, &port, sizeof port) != sizeof port) std::_Exit(3);
  auto connection = (*listening)->accept(base::Context::background());
  if (!connection) std::_Exit(4);
  std::vector<std::thread> readers;
  for (int accepted = 0;; ++accepted) {
    auto stream = (*connection)->acceptStream(base::Context::background());
    if (!stream) break;
    const double before = cpuSeconds(selfUsage());
    readers.emplace_back([stream = *stream, before, first = accepted == 0, report] {
      std::vector<std::byte> buffer(1 << 20);
      while (stream->read(buffer)) {
      }
      if (first) {
        const double spent = cpuSeconds(selfUsage()) - before;
        (void)!write(report, &spent, sizeof spent);
      }
      (void)stream->closeWrite();
    });
  }
  for (auto& reader : readers) reader.join();
  std::_Exit(0);
}

// Sends `bytes` on each of `streams` streams and waits until the sink has read them all.
double transfer(quic::Connection& connection, std::uint64_t bytes, int streams) {
  // Held by the streams rather than copied into them, as the data plane sends its chunks.
  const auto block = std::make_shared<const std::vector<std::byte>>(1 << 20, std::byte{0x5a});
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int i = 0; i < streams; ++i) {
    writers.emplace_back([&] {
      auto stream = connection.openStream(base::Context::background());
      if (!stream) std::abort();
      for (std::uint64_t sent = 0; sent < bytes; sent += block->size()) {
        if (!(*stream)->writeHeld(*block, block)) std::abort();
      }
      (void)(*stream)->closeWrite();
      std::byte done[1];
      (void)(*stream)->read(done);  // the sink answers with its end of stream once it read everything
    });
  }
  for (auto& writer : writers) writer.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048) << 20;  // MiB
  auto ca = testpki::createCertificateAuthority("Bench CA").value();
  auto server = testpki::issueCertificate(ca, {"agent.local", {"agent.local"}, testpki::CertificateRole::Server}).value();
  auto client = testpki::issueCertificate(ca, {"bench client", {}, testpki::CertificateRole::Client}).value();

  int portPipe[2], reportPipe[2];
  if (pipe(portPipe) != 0 || pipe(reportPipe) != 0) return std::perror("pipe"), 1;
  const pid_t parent = getpid();
  const pid_t sink = fork();  // before any QUIC thread exists in this process
  if (sink < 0) return std::perror("fork"), 1;
  if (sink == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a benchmark killed midway leaves no receiver behind
    if (getppid() != parent) std::_Exit(1);
    runSink(server, ca.certificatePem, portPipe[1], reportPipe[1]);
  }
  int port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) return std::fprintf(stderr, "the sink did not start\n"), 1;

  auto connection = quic::dial(base::withTimeout(base::Context::background(), 10s), "127.0.0.1:" + std::to_string(port),
                               {client.certificatePem, client.keyPem, ca.certificatePem, "agent.local", "tamlo-data-plane/1"});
  if (!connection) return std::fprintf(stderr, "%s\n", connection.error().message().c_str()), 1;

  const double cpuBefore = cpuSeconds(selfUsage());
  const double one = transfer(**connection, total, 1);
  const double clientCpu = cpuSeconds(selfUsage()) - cpuBefore;
  const long senderPeakOne = selfUsage().ru_maxrss;
  double sinkCpu = 0;
  if (read(reportPipe[0], &sinkCpu, sizeof sinkCpu) != sizeof sinkCpu) return std::fprintf(stderr, "the sink did not report\n"), 1;
  const double eight = transfer(**connection, total / 8, 8);
  (*connection)->close(0, "bench over");

  int status = 0;
  rusage sinkUsage{};
  wait4(sink, &status, 0, &sinkUsage);
  const double gib = static_cast<double>(total) / (1u << 30);
  std::printf("quic-stream: %.0f MB/s\n", static_cast<double>(total) / one / 1e6);
  std::printf("quic-stream-8: %.0f MB/s\n", static_cast<double>(total) / eight / 1e6);
  std::printf("quic-stream-cpu-sender: %.2f s/GiB\n", clientCpu / gib);
  std::printf("quic-stream-cpu-receiver: %.2f s/GiB\n", sinkCpu / gib);
  std::printf("quic-stream-peak-rss-sender: %ld MiB (one stream), %ld MiB (8 streams)\n", senderPeakOne / 1024,
              selfUsage().ru_maxrss / 1024);
  std::printf("quic-stream-peak-rss-receiver: %ld MiB\n", sinkUsage.ru_maxrss / 1024);
  return 0;
}
