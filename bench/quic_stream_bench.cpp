// Raw QUIC stream throughput on loopback: one stream, then 8 concurrent streams on one connection.
// Prints "NAME: VALUE UNIT" lines; bench/run adds the SHA-256 ceiling and the ratio.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/internal/quic/quic.h"
#include "tools/storage-agent/pki.h"

namespace {

using namespace std::chrono_literals;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Sends `bytes` on each of `streams` streams and waits until the server has read them all.
double transfer(quic::Connection& connection, std::uint64_t bytes, int streams) {
  const std::vector<std::byte> block(1 << 20, std::byte{0x5a});
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int i = 0; i < streams; ++i) {
    writers.emplace_back([&] {
      auto stream = connection.openStream(base::Context::background());
      if (!stream) std::abort();
      for (std::uint64_t sent = 0; sent < bytes; sent += block.size()) {
        if (!(*stream)->write(block)) std::abort();
      }
      (void)(*stream)->closeWrite();
      std::byte done[1];
      (void)(*stream)->read(done);  // the server answers with its end of stream once it read everything
    });
  }
  for (auto& writer : writers) writer.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048) << 20;  // MiB
  auto ca = storageagent::createCertificateAuthority("Bench CA").value();
  auto server = storageagent::issueCertificate(ca, {"agent.local", {"agent.local"}, storageagent::CertificateRole::Server}).value();
  auto client = storageagent::issueCertificate(ca, {"bench client", {}, storageagent::CertificateRole::Client}).value();

  auto listening = quic::listen("127.0.0.1:0", {server.certificatePem, server.keyPem, ca.certificatePem, "", "tamlo-data-plane/1"});
  if (!listening) return std::fprintf(stderr, "%s\n", listening.error().message().c_str()), 1;
  std::thread sink([&] {
    auto connection = (*listening)->accept(base::Context::background());
    if (!connection) return;
    std::vector<std::thread> readers;
    while (true) {
      auto stream = (*connection)->acceptStream(base::Context::background());
      if (!stream) break;
      readers.emplace_back([stream = *stream] {
        std::vector<std::byte> buffer(1 << 20);
        while (stream->read(buffer)) {
        }
        (void)stream->closeWrite();
      });
    }
    for (auto& reader : readers) reader.join();
  });

  auto connection = quic::dial(base::withTimeout(base::Context::background(), 10s),
                               "127.0.0.1:" + std::to_string((*listening)->port()),
                               {client.certificatePem, client.keyPem, ca.certificatePem, "agent.local", "tamlo-data-plane/1"});
  if (!connection) return std::fprintf(stderr, "%s\n", connection.error().message().c_str()), 1;

  const double cpuBefore = cpuSeconds();
  const double one = transfer(**connection, total, 1);
  const double cpuOne = cpuSeconds() - cpuBefore;
  const double eight = transfer(**connection, total / 8, 8);
  const double gib = static_cast<double>(total) / (1u << 30);
  std::printf("quic-stream: %.0f MB/s\n", static_cast<double>(total) / one / 1e6);
  std::printf("quic-stream-8: %.0f MB/s\n", static_cast<double>(total) / eight / 1e6);
  std::printf("quic-stream-cpu: %.2f s/GiB (client and server together)\n", cpuOne / gib);
  std::printf("quic-stream-peak-rss: %ld MiB\n", peakResidentKiB() / 1024);
  (*connection)->close(0, "bench over");
  (*listening)->close();
  sink.join();
  return 0;
}
