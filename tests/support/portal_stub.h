#pragma once

// A portal on loopback whose health answer depends on the host it is asked as: *good.localhost is
// a Quorin portal, redirect.localhost redirects, other.localhost is some other service. For
// end-to-end tests of pairing.

#include <chrono>
#include <string>
#include <thread>

#include "agent/internal/httpserver/server.h"

namespace testsupport {

class PortalStub {
 public:
  PortalStub() : server_([](httpserver::Request& request, httpserver::Response& response) {
    const std::string host(request.header("Host"));
    if (request.path() != "/api/healthz") {
      response.writeHeader(404);
    } else if (host.starts_with("redirect.")) {
      response.header().set("Location", "https://elsewhere.example/api/healthz");
      response.writeHeader(302);
    } else if (host.starts_with("other.")) {
      response.write(R"({"service":"something-else","status":"ok"})");
    } else {
      response.write(R"({"service":"tamlo-control-plane","status":"ok"})");
    }
  }) {
    auto listener = httpserver::Listener::open("127.0.0.1", "0");
    port_ = listener->port();
    thread_ = std::thread([this, listener = std::move(*listener)]() mutable { (void)server_.serve(std::move(listener)); });
  }
  ~PortalStub() {
    (void)server_.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    thread_.join();
  }
  PortalStub(const PortalStub&) = delete;
  PortalStub& operator=(const PortalStub&) = delete;

  // The origin of a page of this portal under the given host name.
  std::string origin(const std::string& host) const { return "http://" + host + ":" + std::to_string(port_); }

 private:
  httpserver::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
