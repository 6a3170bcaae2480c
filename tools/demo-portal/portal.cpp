/*
 * Builds the HTTP handler behind the demo page: it serves the page and its modules, and answers
 * API calls by running the storage agent. makePortalHandler checks the bridge origin, creates one
 * Portal and registers its methods with a router. A credential request is decoded, turned into
 * arguments by assignArguments and run through passAgentOutput, which the file listing shares.
 * Options and policy are fixed in the constructor and only read afterwards.
 */
#include "tools/demo-portal/portal.h"

#include <cstdio>
#include <memory>
#include <random>
#include <tuple>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json_value.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/httpserver/router.h"
#include "tools/demo-portal/page.h"
#include "tools/demo-portal/sdk_files.h"

namespace demoportal {

namespace {

// The 413 answer in issueCredential writes this limit out as 65536, so change both together.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr std::string_view kHealthBody = R"({"service":"tamlo-control-plane","status":"ok"})";

struct ErrorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("error", &ErrorBody::error)}; }
};

struct ConfigBody {
  std::string bridge;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("bridge", &ConfigBody::bridge)}; }
};

void writeJson(httpserver::Response& response, int status, std::string_view json) {
  response.header().set("Content-Type", "application/json");
  response.header().set("Cache-Control", "no-store");
  response.writeHeader(status);
  response.write(json);
  // Adds the newline only where it is missing: the agent's output may already end in one, and it
  // is not doubled.
  if (!json.ends_with('\n')) response.write("\n");
}

template <class T>
void writeRecord(httpserver::Response& response, int status, const T& record) {
  // Our records hold only strings, which always encode.
  writeJson(response, status, base::json::encode(record).value_or("{}"));
}

void writeError(httpserver::Response& response, int status, std::string message) {
  writeRecord(response, status, ErrorBody{std::move(message)});
}

// Transfer ids are the portal's own, never the page's: "demo-" and 24 random hex digits.
std::string newTransferId() {
  std::random_device random;
  char id[5 + 24 + 1];
  // %08x pads to eight digits, so 0x1f prints as 0000001f and the id is 29 characters plus the
  // NUL, exactly the buffer.
  std::snprintf(id, sizeof id, "demo-%08x%08x%08x", random(), random(), random());
  return id;
}

// scheme://host:port and nothing else, so it can stand in the page's security policy as it is.
base::Status checkOrigin(std::string_view origin) {
  std::string_view rest = origin;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return base::fail("bridge address " + base::quote(origin) + " must start with http:// or https://");
  }
  // Looks at characters, not structure: a slash, quote, semicolon or space fails here. A semicolon
  // let through would end connect-src in the page policy and start another directive.
  const bool clean = !rest.empty() && rest.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789.-:[]") == std::string_view::npos;
  if (!clean) return base::fail("bridge address " + base::quote(origin) + " must be scheme://host:port");
  return {};
}

// The first line the agent wrote to its error output, else how it ended.
std::string agentFailure(const base::ProcessRun& run) {
  // Trimmed before the cut, so leading blank lines cannot leave an empty first line. Without a
  // newline, find gives npos and the whole text is kept.
  std::string_view text = base::trimSpace(run.err);
  text = text.substr(0, text.find('\n'));
  if (!text.empty()) return std::string(text);
  return run.error ? run.error->message() : "it printed nothing";
}

class Portal {
 public:
  explicit Portal(PortalOptions options) : options_(std::move(options)) {
    if (!options_.runAgent) {
      // Copies the program path into the closure rather than capturing this. The arguments are
      // handed over as a list, so spaces and quotes in a path need no escaping.
      options_.runAgent = [program = options_.agent.program](const std::vector<std::string>& arguments) {
        return base::runProcess(program, arguments);
      };
    }
    // The page may talk to this server and to the application, and to nothing else; its scripts
    // and the library's hashing workers come from this server.
    pagePolicy_ =
        "default-src 'none'; script-src 'self' 'unsafe-inline'; worker-src 'self'; style-src 'unsafe-inline'; "
        "img-src data:; connect-src 'self' " +
        options_.bridgeOrigin + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }

  // The lambdas hold a bare `this`, so the Portal must outlive the router. After a failed pattern
  // the routes already added stay in the router, which makePortalHandler then drops.
  base::Status route(httpserver::Router& router) const {
    const std::pair<std::string_view, void (Portal::*)(httpserver::Request&, httpserver::Response&) const> routes[] = {
        {"GET /", &Portal::page},
        {"GET /sdk/{name}", &Portal::sdkModule},
        {"GET /api/healthz", &Portal::health},
        {"GET /api/config", &Portal::config},
        {"POST /api/transfers", &Portal::issueCredential},
        {"GET /api/files", &Portal::listFiles},
        {"GET /downloads/{name}", &Portal::download},
    };
    for (const auto& [pattern, handler] : routes) {
      auto added =
          router.handle(pattern, [this, handler](httpserver::Request& request, httpserver::Response& response) {
            (this->*handler)(request, response);
          });
      if (!added) return added;
    }
    return {};
  }

 private:
  void page(httpserver::Request&, httpserver::Response& response) const {
    response.header().set("Content-Type", "text/html; charset=utf-8");
    response.header().set("Cache-Control", "no-store");
    response.header().set("X-Content-Type-Options", "nosniff");
    response.header().set("Content-Security-Policy", pagePolicy_);
    response.write(kPageHtml);
  }

  // Looks the name up in the table compiled into the program and opens no file, so a name like
  // ".." just matches nothing and gets a 404.
  void sdkModule(httpserver::Request& request, httpserver::Response& response) const {
    const std::string_view name = request.pathValue("name");
    for (const EmbeddedFile& file : kSdkFiles) {
      if (file.name != name) continue;
      response.header().set("Content-Type", "text/javascript; charset=utf-8");
      response.header().set("Cache-Control", "no-store");
      response.header().set("X-Content-Type-Options", "nosniff");
      response.writeHeader(200);
      response.write(file.text);
      return;
    }
    writeError(response, 404, "no such module");
  }

  // Plain file names of the folder only: "{name}" is one path segment, and "." or ".." are refused.
  void download(httpserver::Request& request, httpserver::Response& response) const {
    const std::string name(request.pathValue("name"));
    // The slash is tested although the pattern takes one segment, because `..%2Fsecret` reads
    // "../secret" once decoded. An empty folder option turns every download into a 404.
    if (options_.downloadsFolder.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      writeError(response, 404, "no such download");
      return;
    }
    // Read in full before any header is sent, so a failed read can still be answered with 404; the
    // file is held in memory meanwhile.
    auto bytes = base::readFile(options_.downloadsFolder + "/" + name);
    if (!bytes) {
      writeError(response, 404, "no such download");
      return;
    }
    response.header().set("Content-Type", name.ends_with(".json") ? "application/json" : "application/octet-stream");
    response.header().set("Cache-Control", "no-store");
    response.writeHeader(200);
    response.write(*bytes);
  }

  void health(httpserver::Request&, httpserver::Response& response) const { writeJson(response, 200, kHealthBody); }

  void config(httpserver::Request&, httpserver::Response& response) const {
    writeRecord(response, 200, ConfigBody{options_.bridgeOrigin});
  }

  // Refuses in this order: content type, body size, JSON, then the request's values. Each failure
  // returns at once, so the agent runs only for a request that passed them all.
  void issueCredential(httpserver::Request& request, httpserver::Response& response) const {
    // Only JSON: a page of another site cannot send it without a preflight this server never allows.
    if (!base::toLowerASCII(request.header("Content-Type")).starts_with("application/json")) {
      writeError(response, 415, "send the request as application/json");
      return;
    }
    auto body = request.readBody(kMaxRequestBytes);
    if (!body) {
      if (body.error().is(base::Kind::BodyTooLarge)) {
        writeError(response, 413, "the request is larger than 65536 bytes");
      } else {
        writeError(response, 400, "could not read the request: " + body.error().message());
      }
      return;
    }
    // Absent keys keep the struct's defaults, so {"path":"a"} decodes with an empty operation and
    // is refused by assignArguments instead.
    auto parsed = base::json::decode<CredentialRequest>(*body);
    if (!parsed) {
      writeError(response, 400, "the request is not valid: " + parsed.error().message());
      return;
    }
    auto arguments = assignArguments(*parsed, options_.agent, newTransferId());
    if (!arguments) {
      writeError(response, 400, arguments.error().message());
      return;
    }
    passAgentOutput(response, *arguments, "the storage agent could not issue a credential: ");
  }

  void listFiles(httpserver::Request&, httpserver::Response& response) const {
    passAgentOutput(response, {"list", "--data", options_.agent.dataDir},
                    "the storage agent could not list its files: ");
  }

  // Answers with the JSON document the agent prints, or 502 saying why there is none.
  void passAgentOutput(httpserver::Response& response, const std::vector<std::string>& arguments,
                       std::string_view failurePrefix) const {
    const base::ProcessRun run = options_.runAgent(arguments);
    // Checked before the output, so anything a failed run printed to its standard output is not
    // passed on.
    if (run.error) {
      writeError(response, 502, std::string(failurePrefix) + agentFailure(run));
      return;
    }
    // The parsed document only decides whether to answer; the agent's own text is what gets sent,
    // so numbers and key order reach the page unchanged.
    auto document = base::json::parse(run.out);
    if (!document || !document->is_object()) {
      writeError(response, 502, std::string(failurePrefix) + "its answer is not a JSON object");
      return;
    }
    writeJson(response, 200, run.out);
  }

  PortalOptions options_;
  std::string pagePolicy_;
};

}  // namespace

base::Result<httpserver::Handler> makePortalHandler(PortalOptions options) {
  // Comes before the Portal is built, since its constructor pastes the origin into the security
  // policy as it stands.
  if (auto checked = checkOrigin(options.bridgeOrigin); !checked) return base::fail(checked.error());
  auto portal = std::make_shared<const Portal>(std::move(options));
  auto router = std::make_shared<httpserver::Router>();
  if (auto routed = portal->route(*router); !routed) return base::fail(routed.error());
  // The router's lambdas point into the Portal, so the closure owns both; copies of the handler
  // share them.
  return [portal, router](httpserver::Request& request, httpserver::Response& response) {
    router->serve(request, response);
  };
}

}  // namespace demoportal
