/*
 * Holds the data a handler works with: header fields, the request it reads and the response it
 * fills. Building a request splits its target into path and query; path values are added once a
 * route has matched, and the body is pulled from its source on first demand. A response only
 * collects status, headers and body in memory, so headers can still be set after body text was
 * written.
 */
#include "agent/internal/httpserver/message.h"

#include <algorithm>
#include <cctype>

namespace httpserver {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The view points into the stored fields, so changing them can leave it dangling. A missing field
// and an empty value look alike here; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return equalFold(field.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return equalFold(field.first, name); });
}

Request::Request(std::string method, std::string target, Headers headers, BodySource* body, base::Context context)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(body),
      context_(std::move(context)) {
  // target_ is read, not the parameter, which has been moved from. The first '?' splits:
  // "/a?x=1?y" gives "/a" and "x=1?y".
  const auto question = target_.find('?');
  path_ = target_.substr(0, question);
  if (question != std::string::npos) query_ = target_.substr(question + 1);
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [key, value] : pathValues_) {
    if (key == name) return value;
  }
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  pathValues_.emplace_back(std::move(name), std::move(value));
}

base::Result<std::string> Request::readBody(std::size_t limit) {
  if (body_ == nullptr) return std::string();
  // The pointer is cleared before reading, so a second call returns an empty body, even when the
  // first one failed.
  BodySource* source = std::exchange(body_, nullptr);
  return source->readAll(limit);
}

base::Status Request::readBodyInto(std::string& out, std::size_t limit) {
  if (body_ == nullptr) {
    out.clear();
    return {};
  }
  BodySource* source = std::exchange(body_, nullptr);
  return source->readInto(out, limit);
}

// Falls back on readAll, so a source whose readAll calls readInto must override this one. On
// failure out keeps its contents.
base::Status BodySource::readInto(std::string& out, std::size_t limit) {
  auto all = readAll(limit);
  if (!all) return base::fail(std::move(all.error()));
  out = std::move(*all);
  return {};
}

void Response::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::write(std::string_view bytes) {
  writeHeader(200);
  body_.append(bytes);
}

void writePlainError(Response& response, int status, std::string_view text) {
  response.header().set("Content-Type", "text/plain; charset=utf-8");
  response.header().set("X-Content-Type-Options", "nosniff");
  response.writeHeader(status);
  response.write(text);
  response.write("\n");
}

}  // namespace httpserver
