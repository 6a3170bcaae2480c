// Upload and download streams against the reference storage agent on loopback: a file of N MiB in
// 4 MiB chunks, sent by 16 concurrent senders, then read back chunk by chunk with verification.
// The agent runs in a child process per direction, so that each side's CPU time and memory can be
// told apart. The file repeats one 4 MiB block, so the sender's own memory is the stream's, not
// the file's; every chunk is still hashed on both sides.
// Prints "NAME: VALUE UNIT" lines; bench/run adds the SHA-256 ceiling and the ratios.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/transfer/download_stream.h"
#include "agent/internal/transfer/sender.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/session_payload.h"

namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kChunk = transfer::kDefaultChunkSizeBytes;
constexpr int kSenders = 16;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }
double cpuSeconds(const rusage& usage) { return seconds(usage.ru_utime) + seconds(usage.ru_stime); }
rusage selfUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The reference agent in a child process; stop() ends it and gives its resource usage.
class AgentProcess {
 public:
  AgentProcess(const std::string& pkiDir, const std::string& dataDir) {
    int ready[2], quit[2];
    if (pipe(ready) != 0 || pipe(quit) != 0) fail("pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      // The quit pipe alone cannot end it when the benchmark is killed: the other agent's child
      // holds a copy of its writing end.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) std::_Exit(1);
      auto agent = storageagent::AgentServer::start({.listenAddress = "127.0.0.1:0", .pkiDir = pkiDir, .dataDir = dataDir});
      if (!agent) std::_Exit(3);
      const std::string address = (*agent)->address();
      (void)!write(ready[1], address.data(), address.size());
      close(ready[1]);
      char byte;
      (void)!read(quit[0], &byte, 1);  // until the parent says so
      (*agent)->close();
      std::_Exit(0);
    }
    close(ready[1]);
    close(quit[0]);
    quit_ = quit[1];
    char buffer[128];
    const auto n = read(ready[0], buffer, sizeof buffer);
    close(ready[0]);
    if (n <= 0) fail("the agent did not start");
    address_.assign(buffer, static_cast<std::size_t>(n));
  }
  const std::string& address() const { return address_; }
  rusage stop() {
    // A byte rather than closing: later children hold copies of this pipe's writing end.
    (void)!write(quit_, "q", 1);
    close(quit_);
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    return usage;
  }

 private:
  pid_t pid_ = -1;
  int quit_ = -1;
  std::string address_;
};

transfer::ConnectCredentials credentialsFor(const std::string& pkiDir, const std::string& dataDir, const std::string& address,
                                            const std::string& id, const std::string& operation) {
  auto payload = storageagent::assign({.dataDir = dataDir, .pkiDir = pkiDir, .address = address, .transferId = id,
                                       .operation = operation, .path = "bench/big.bin", .token = "bench-" + id,
                                       .chunkSizeBytes = kChunk},
                                      std::chrono::system_clock::now());
  if (!payload) fail(payload.error().message());
  return {.TransferID = payload->transferId, .Operation = payload->operation, .Path = payload->path,
          .Token = payload->token, .ChunkSizeBytes = payload->chunkSizeBytes, .TokenExpiresAt = payload->expiresAt,
          .AgentID = payload->agentId, .AgentDataPlaneAddress = payload->agentDataPlaneAddress,
          .AgentTLSName = payload->agentTlsName, .CertificatePEM = payload->certificatePem,
          .PrivateKeyPEM = payload->privateKeyPem, .AgentCACertificatePEM = payload->agentCaCertificatePem};
}

struct Figures {
  double wallSeconds = 0, ownCpu = 0, agentCpu = 0;
  long agentPeakKiB = 0;
};

Figures upload(AgentProcess& agent, const std::string& pkiDir, const std::string& dataDir,
               const std::shared_ptr<const std::vector<std::byte>>& block, std::int64_t chunks) {
  transfer::Manifest manifest{.path = "bench/big.bin", .size = chunks * kChunk, .chunkSizeBytes = kChunk};
  const std::string digest = transfer::sha256Hex(*block);
  manifest.chunks.emplace();
  for (std::int64_t i = 0; i < chunks; ++i) manifest.chunks->push_back({i, i * kChunk, kChunk, digest});

  const auto credentials = credentialsFor(pkiDir, dataDir, agent.address(), "upload", "upload");
  const double cpuBefore = cpuSeconds(selfUsage());
  const auto started = std::chrono::steady_clock::now();
  auto dialed = transfer::DialConnectUpload(base::withTimeout(base::Context::background(), 30s), credentials, manifest);
  if (!dialed) fail("dial upload: " + dialed.error().message());
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      for (std::size_t k; (k = next++) < dialed->missingIndexes.size();) {
        // The stream holds the block instead of copying it, as the application's sends do.
        if (auto sent = dialed->session->SendChunk(dialed->missingIndexes[k], *block, block); !sent) {
          std::fprintf(stderr, "chunk: %s\n", sent.error().message().c_str());
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  if (failed) fail("upload failed");
  if (auto completed = dialed->session->Complete(); !completed) fail("complete: " + completed.error().message());
  dialed->session->Close();
  Figures figures;
  figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  figures.ownCpu = cpuSeconds(selfUsage()) - cpuBefore;
  const rusage agentUsage = agent.stop();
  figures.agentCpu = cpuSeconds(agentUsage);
  figures.agentPeakKiB = agentUsage.ru_maxrss;
  return figures;
}

Figures download(AgentProcess& agent, const std::string& pkiDir, const std::string& dataDir, std::int64_t chunks) {
  const auto credentials = credentialsFor(pkiDir, dataDir, agent.address(), "download", "download");
  const double cpuBefore = cpuSeconds(selfUsage());
  const auto started = std::chrono::steady_clock::now();
  auto session = transfer::DialConnectDownload(base::withTimeout(base::Context::background(), 30s), credentials);
  if (!session) fail("dial download: " + session.error().message());
  const auto count = static_cast<std::int64_t>((*session)->manifest.chunks ? (*session)->manifest.chunks->size() : 0);
  if (count != chunks) fail("the agent's manifest has another chunk count");
  for (std::int64_t i = 0; i < count; ++i) {
    if (auto chunk = (*session)->ReadChunk(i); !chunk) fail("read chunk: " + chunk.error().message());
  }
  if (auto completed = (*session)->Complete(); !completed) fail("complete: " + completed.error().message());
  (*session)->Close();
  Figures figures;
  figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  figures.ownCpu = cpuSeconds(selfUsage()) - cpuBefore;
  const rusage agentUsage = agent.stop();
  figures.agentCpu = cpuSeconds(agentUsage);
  figures.agentPeakKiB = agentUsage.ru_maxrss;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 2048;
  const std::int64_t chunks = std::max<std::int64_t>(1, mib / 4);
  testsupport::TempDir temp;
  const std::string pkiDir = temp.path() + "/pki", dataDir = temp.path() + "/data";
  if (auto written = testpki::writeTestPKI(pkiDir); !written) fail(written.error().message());

  auto filled = std::make_shared<std::vector<std::byte>>(kChunk);
  for (std::size_t i = 0; i < filled->size(); ++i) (*filled)[i] = static_cast<std::byte>((i * 2654435761u) >> 13);
  const std::shared_ptr<const std::vector<std::byte>> block = std::move(filled);

  // Both agents start before this process has any QUIC thread: a child forked later would not
  // have the loop thread that its QUIC objects expect.
  AgentProcess uploadAgent(pkiDir, dataDir), downloadAgent(pkiDir, dataDir);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double gib = static_cast<double>(chunks * kChunk) / (1u << 30);
  const double bytes = static_cast<double>(chunks * kChunk);
  const Figures up = upload(uploadAgent, pkiDir, dataDir, block, chunks);
  const long afterUpload = selfUsage().ru_maxrss;
  std::printf("stream-upload: %.0f MB/s\n", bytes / up.wallSeconds / 1e6);
  std::printf("stream-upload-cpu: sender %.2f s/GiB, agent %.2f s/GiB\n", up.ownCpu / gib, up.agentCpu / gib);
  const Figures down = download(downloadAgent, pkiDir, dataDir, chunks);
  std::printf("stream-download: %.0f MB/s\n", bytes / down.wallSeconds / 1e6);
  std::printf("stream-download-cpu: receiver %.2f s/GiB, agent %.2f s/GiB\n", down.ownCpu / gib, down.agentCpu / gib);
  std::printf("stream-peak-rss: client %ld MiB after the upload, %ld MiB after the download; agent %ld MiB (upload), %ld MiB (download)\n",
              afterUpload / 1024, selfUsage().ru_maxrss / 1024, up.agentPeakKiB / 1024, down.agentPeakKiB / 1024);
  return 0;
}
