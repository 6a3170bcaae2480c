/*
 * Listens for QUIC connections and answers each stream as one transfer. One task accepts
 * connections and spawns a task per connection, which in turn spawns a task per stream. A stream's
 * task reads the hello, looks up the transfer's assignment, has the hello admitted against it and
 * then hands over to the upload or the download handler. Closing cancels the shared stop context,
 * closes the listener and the connections, and then waits until the count of running tasks is
 * zero.
 */
#include "tools/storage-agent/agent_server.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "agent/internal/base/context.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/base/worker_threads.h"
#include "tools/storage-agent/stream_handlers.h"

namespace storageagent {

namespace {

// How long a finished stream waits for the peer to end its side before it is dropped.
constexpr auto kFinishWait = std::chrono::seconds(30);

// Work that runs on threads of its own and can all be waited for. Each task lets go of
// everything it held before it says it is done, so waiting also means their streams are released.
// The threads are the process's worker threads: a stream per small file starts no thread.
class Tasks {
 public:
  // The task is counted before it is started, so waitAll cannot see zero between the two. The
  // accept loops spawn from inside a counted task, which keeps the count above zero while they add
  // more. If no thread can be started, the count is taken back and the work is dropped with a log
  // line.
  void spawn(std::function<void()> work, const AgentState& agent) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      base::WorkerThreads::shared().run([this, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        done();
      });
    } catch (const std::system_error& error) {
      agent.log(fmt::format("cannot start a thread: {}", error.what()));
      done();
    }
  }

  void waitAll() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void done() {
    std::lock_guard lock(mu_);
    // Notified with mu_ held, so a thread in waitAll cannot return and destroy idle_ while
    // notify_all still uses it.
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

class Server final : public AgentServer {
 public:
  Server(const AgentOptions& options, std::unique_ptr<quic::Server> listener, std::string address)
      : agent_(options), listener_(std::move(listener)), address_(std::move(address)) {}
  ~Server() override { close(); }

  // Kept out of the constructor because the accept task uses this object at once; start() calls it
  // when the server is fully built.
  void run() {
    tasks_.spawn([this] { acceptConnections(); }, agent_);
  }

  std::string address() const override { return address_; }

  // The lock is released before the wait, because each connection's task takes mu_ to erase its
  // entry before it ends; waiting with it held would deadlock. The destructor runs this again
  // after an explicit call.
  void close() override {
    stop_.cancel();
    listener_->close();
    {
      std::lock_guard lock(mu_);
      for (const auto& connection : connections_) connection->close(0, "storage agent stopped");
    }
    tasks_.waitAll();
  }

 private:
  void acceptConnections() {
    while (true) {
      auto connection = listener_->accept(stop_);
      if (!connection) return;
      {
        std::lock_guard lock(mu_);
        // Checked under the lock close() takes after cancelling. A connection accepted during a
        // close is therefore either in the set before close() walks it, or is turned away here.
        if (stop_.done().closed()) return;
        connections_.insert(*connection);
      }
      agent_.log("accepted a connection");
      tasks_.spawn([this, connection = *connection] { acceptStreams(connection); }, agent_);
    }
  }

  void acceptStreams(const std::shared_ptr<quic::Connection>& connection) {
    while (true) {
      auto stream = connection->acceptStream(stop_);
      if (!stream) break;
      // The task holds its own reference to the connection, so the one serveStream gets stays
      // valid after the connection leaves the set below.
      tasks_.spawn(
          [this, connection, stream = std::move(*stream)]() mutable { serveStream(*connection, std::move(stream)); },
          agent_);
    }
    std::lock_guard lock(mu_);
    connections_.erase(connection);
  }

  // A stream that fails before its hello is read gets no answer, just a log line. From then on a
  // refusal is sent back with its reason.
  void serveStream(quic::Connection& connection, std::shared_ptr<quic::Stream> stream) {
    transfer::QuicStreamIO io(std::move(stream));
    transfer::transferHello hello;
    if (auto read = transfer::readFrame(io, hello); !read) {
      agent_.log(fmt::format("stream ended before its hello: {}", read.error().message()));
      return;
    }
    auto assignment = assignmentFor(hello);
    if (!assignment) {
      agent_.log(fmt::format("refused {} of transfer {}: {}", hello.operation, base::quote(hello.transferId),
                             assignment.error().message()));
      refuse(io, assignment.error().message());
      return;
    }
    auto path = admit(*assignment, hello, std::chrono::system_clock::now());
    if (!path) {
      agent_.log(fmt::format("refused {} of transfer {}: {}", hello.operation, base::quote(hello.transferId),
                             path.error().message()));
      refuse(io, path.error().message());
      return;
    }
    const StreamWork work{agent_, connection, io, *assignment, hello, *path};
    if (hello.operation == kUploadOperation) {
      serveUpload(work);
    } else {
      serveDownload(work);
    }
  }

  // The transfer's assignment, as the not-ready switch and the assignment files allow.
  base::Result<Assignment> assignmentFor(const transfer::transferHello& hello) {
    // fetch_sub gives the value before the subtraction: with notReady = 2 the hellos see 2, 1 and
    // 0, so the first two are refused. Any hello uses up a count, whichever transfer it names.
    if (agent_.notReadyLeft.fetch_sub(1) > 0) return base::fail(std::string(kAssignmentNotReady));
    auto found = agent_.assignments.find(hello.transferId);
    if (!found) return base::failWrap("cannot read the transfer's assignment", std::move(found.error()));
    // An unknown transfer gets the same words as the not-ready switch, so a client cannot tell the
    // two apart.
    if (!*found) return base::fail(std::string(kAssignmentNotReady));
    return std::move(**found);
  }

  AgentState agent_;
  std::unique_ptr<quic::Server> listener_;
  std::string address_;
  base::Context stop_ = base::withCancel(base::Context::background());
  std::mutex mu_;
  // Guarded by mu_. An entry goes when the connection's accept loop ends, which may be before its
  // stream handlers do.
  std::set<std::shared_ptr<quic::Connection>> connections_;
  Tasks tasks_;
};

base::Result<std::string> readPkiFile(const std::string& dir, const char* name) {
  auto text = base::readFile(dir + "/" + name);
  if (!text) return base::failWrap("read agent PKI", std::move(text.error()));
  return text;
}

// The listen address with the port the system chose.
std::string boundAddress(const std::string& listenAddress, std::uint16_t port) {
  // The last colon is the one before the port, so "[::1]:0" keeps its inner colons. Without a
  // colon the whole text is taken as the host.
  const auto colon = listenAddress.rfind(':');
  return listenAddress.substr(0, colon == std::string::npos ? listenAddress.size() : colon) + ":" +
         std::to_string(port);
}

}  // namespace

// Reaching the limit exactly trips it too. With a limit of 1324, a first take of 1024 passes
// whole; a second gets 1324 - 1024 = 300 and true. Clearing the limit then lets later takes
// through uncounted, which makes the switch work once.
ByteTripwire::Allowance ByteTripwire::take(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  if (!limit_) return {bytes, false};
  if (moved_ + bytes < *limit_) {
    moved_ += bytes;
    return {bytes, false};
  }
  const Allowance last{*limit_ - moved_, true};
  limit_.reset();
  return last;
}

void AgentState::drop(quic::Connection& connection, std::string_view path) const {
  log(fmt::format("dropping the connection during the transfer of {} (--drop-after-bytes {})", base::quote(path),
                  faults.dropAfterBytes.value_or(0)));
  connection.close(kDroppedConnectionCode, "storage agent dropped the connection");
}

void refuse(transfer::QuicStreamIO& io, std::string_view reason) {
  const transfer::transferAccept refusal{.accepted = false, .error = std::string(reason)};
  if (transfer::writeFrame(io, refusal)) finishStream(io);
}

// The deadline is set once, before the loop, so a peer that keeps sending cannot extend it. What
// it sends is thrown away until a read fails.
void finishStream(transfer::QuicStreamIO& io) {
  if (!io.stream().closeWrite()) return;
  io.stream().setDeadline(quic::Clock::now() + kFinishWait);
  std::byte rest[4096];
  while (io.read(rest)) {
  }
}

// Reads the PKI files and makes the data folder before listening, so a failure in either leaves no
// port open.
base::Result<std::unique_ptr<AgentServer>> AgentServer::start(AgentOptions options) {
  auto certificate = readPkiFile(options.pkiDir, "agent-cert.pem");
  if (!certificate) return base::fail(std::move(certificate.error()));
  auto key = readPkiFile(options.pkiDir, "agent-key.pem");
  if (!key) return base::fail(std::move(key.error()));
  auto ca = readPkiFile(options.pkiDir, "ca.pem");
  if (!ca) return base::fail(std::move(ca.error()));
  if (auto made = base::makeDirectories(options.dataDir, 0755); !made) {
    return base::failWrap("create data folder", std::move(made.error()));
  }
  const quic::TlsConfig tls{
      .certificatePEM = std::move(*certificate), .privateKeyPEM = std::move(*key), .rootsPEM = std::move(*ca)};
  auto listener = quic::listen(options.listenAddress, tls, options.transport);
  if (!listener) return base::fail(std::move(listener.error()));
  // The port has to be read here, before the listener is moved into the server.
  std::string address = boundAddress(options.listenAddress, (*listener)->port());
  auto server = std::make_unique<Server>(options, std::move(*listener), std::move(address));
  server->run();
  return std::unique_ptr<AgentServer>(std::move(server));
}

}  // namespace storageagent
