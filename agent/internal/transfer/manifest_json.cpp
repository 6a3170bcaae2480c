// JSON of manifests: the zero-time rule of ModifiedTime, and a streaming decoder for the large
// manifests that pages send (a 1 TiB file has 262,144 chunks, about 35 MB of JSON).
//
// The streaming decoder fills a Manifest straight from parser events, without building a document
// first. It follows base::json's reading rules to the letter for documents it accepts; for
// anything it does not accept it hands the text to base::json::decode, so that errors (and any
// corner it refuses to guess at) come out exactly as the generic decoder has them.

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "agent/internal/base/json_value.h"
#include "agent/internal/transfer/manifest.h"
#include "agent/internal/transfer/quic_protocol.h"

namespace transfer {

namespace {

// The zero time as other writers may spell it: "0001-01-01T00:00:00", zero fractions, "Z" or a
// zero offset.
bool isZeroTimeText(std::string_view text) {
  constexpr std::string_view kStart = "0001-01-01T00:00:00";
  if (!text.starts_with(kStart)) return false;
  text.remove_prefix(kStart.size());
  if (text.starts_with('.')) {
    const std::size_t digits = text.find_first_not_of('0', 1);
    if (digits == 1 || digits == std::string_view::npos) return false;
    text.remove_prefix(digits);
  }
  return text == "Z" || text == "+00:00" || text == "-00:00";
}

std::string_view viewOf(boost::json::string_view s) { return {s.data(), s.size()}; }

// Keys of one object that are not exact member names, so that a repeated one is noticed. An object
// with more of them than this is left to the generic decoder.
class OtherKeys {
 public:
  // False when the key was already there, or when there are too many to keep.
  bool add(std::string_view key) {
    if (count_ == keys_.size()) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      if (keys_[i] == key) return false;
    }
    keys_[count_++].assign(key);
    return true;
  }
  void clear() { count_ = 0; }

 private:
  std::array<std::string, 8> keys_;
  std::size_t count_ = 0;
};

// Which member of a record a key names, by base::json's rule: an exact match wins over a match
// without regard to ASCII case, and of several matches without regard to case the last wins.
// `exact` remembers, per member, whether the object had an exact match yet. -1: no member;
// kRepeated: the object has the key twice (the generic decoder refuses it), or too many others.
constexpr int kRepeated = -2;
template <std::size_t N>
int memberFor(std::string_view key, const std::array<std::string_view, N>& names, std::array<bool, N>& exact,
              OtherKeys& others) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) {
      if (exact[i]) return kRepeated;
      exact[i] = true;
      return static_cast<int>(i);
    }
  }
  if (!others.add(key)) return kRepeated;
  for (std::size_t i = 0; i < N; ++i) {
    if (base::json::detail::equalFoldASCII(key, names[i])) return exact[i] ? -1 : static_cast<int>(i);
  }
  return -1;
}

constexpr std::array<std::string_view, 5> kManifestKeys = {"path", "size", "modifiedAt", "chunkSizeBytes", "chunks"};
constexpr std::array<std::string_view, 4> kChunkKeys = {"index", "offset", "length", "sha256"};

// What every handler of parser events here shares: the parser's limits, the events that need no
// handling, and the text of a key, string or number that arrives in parts.
class EventHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 protected:
  // The whole of a key, string or number that may have come in parts.
  std::string_view whole(boost::json::string_view last) {
    if (text_.empty()) return viewOf(last);
    text_.append(last.data(), last.size());
    return text_;
  }
  // The generic parser refuses numbers too large for a double anywhere in the document.
  bool beyondDouble(double estimate, boost::json::string_view last) {
    const std::string_view text = whole(last);
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    text_.clear();
    return result.ec == std::errc::result_out_of_range && !std::isfinite(estimate);
  }

  std::string text_;  // earlier parts of the current key, string or number
};

// Runs the whole text through a parser of Handler events: what `take` makes of the handler, or
// nothing when the handler refused an event or the text did not parse.
template <class Handler, class Take>
auto parseStreaming(std::string_view json, Take take) -> std::optional<decltype(take(std::declval<Handler&>()))> {
  boost::json::parse_options options;
  options.max_depth = base::json::kMaxDepth;
  try {
    boost::json::basic_parser<Handler> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
    if (!ec && used == json.size()) return take(parser.handler());
  } catch (const std::exception&) {
    // allocation failures and limits: the caller judges
  }
  return std::nullopt;
}

// Parser events into a Manifest. Any event that the generic decoder would refuse (a wrong type,
// a number out of range, a bad time) stops the parse; the caller then asks the generic decoder.
class ManifestBuilder : public EventHandler {
 public:

  Manifest& manifest() { return manifest_; }


  // An object or array under an unknown key is left to the generic decoder, which also looks for
  // repeated keys inside it.
  bool on_object_begin(boost::json::error_code&) {
    switch (target_) {
      case Target::Manifest:
        target_ = Target::Skip;
        return true;
      case Target::Chunk:
        chunk_ = Chunk{};
        chunkExact_ = {};
        chunkOthers_.clear();
        inChunk_ = true;
        target_ = Target::Skip;
        return true;
      default: return refuse();
    }
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    if (inChunk_) {
      manifest_.chunks->push_back(std::move(chunk_));
      inChunk_ = false;
      target_ = Target::Chunk;
    }
    return true;
  }
  bool on_array_begin(boost::json::error_code&) {
    if (target_ != Target::Chunks) return refuse();
    manifest_.chunks.emplace();
    target_ = Target::Chunk;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    target_ = Target::Skip;  // the chunk list ended; a key comes next
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    const std::string_view key = whole(s);
    const int member = inChunk_ ? memberFor(key, kChunkKeys, chunkExact_, chunkOthers_)
                                : memberFor(key, kManifestKeys, manifestExact_, manifestOthers_);
    text_.clear();
    if (member == kRepeated) return refuse();
    const Target first = inChunk_ ? Target::Index : Target::Path;
    target_ = member < 0 ? Target::Skip : static_cast<Target>(static_cast<int>(first) + member);
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skipping()) return true;
    const std::string_view value = whole(s);
    bool taken = true;
    switch (target_) {
      case Target::Path: manifest_.path.assign(value); break;
      case Target::Sha256: chunk_.sha256 = Sha256Digest(value); break;
      case Target::ModifiedAt: taken = takeTime(value); break;
      default: taken = false; break;
    }
    text_.clear();
    return taken ? valueDone() : refuse();
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    text_.clear();
    if (skipping()) return true;
    std::int64_t* member = integerTarget();
    if (member == nullptr) return refuse();
    *member = i;
    return valueDone();
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) {
    // Only numbers above the int64 range arrive here, and every number member is an int64.
    text_.clear();
    return skipping() ? true : refuse();
  }
  bool on_double(double estimate, boost::json::string_view s, boost::json::error_code&) {
    if (beyondDouble(estimate, s)) return refuse();
    return skipping() ? true : refuse();
  }
  bool on_bool(bool, boost::json::error_code&) { return skipping() ? true : refuse(); }
  bool on_null(boost::json::error_code&) {
    if (skipping()) return true;
    switch (target_) {
      case Target::Path: manifest_.path.clear(); break;
      case Target::Size: manifest_.size = 0; break;
      case Target::ModifiedAt: manifest_.modifiedAt.reset(); break;
      case Target::ChunkSize: manifest_.chunkSizeBytes = 0; break;
      case Target::Chunks: manifest_.chunks.reset(); break;
      case Target::Chunk:
        manifest_.chunks->emplace_back();
        return true;  // the next element is a chunk too
      case Target::Index: chunk_.index = 0; break;
      case Target::Offset: chunk_.offset = 0; break;
      case Target::Length: chunk_.length = 0; break;
      case Target::Sha256: chunk_.sha256 = Sha256Digest(); break;
      default: return refuse();
    }
    return valueDone();
  }

 private:
  // Where the next value goes. Path..Chunks and Index..Sha256 follow the key orders above.
  enum class Target : std::uint8_t {
    Manifest,  // the document itself
    Skip,      // an unknown key's value, or one overruled by an exact match
    Path,
    Size,
    ModifiedAt,
    ChunkSize,
    Chunks,
    Chunk,  // an element of the chunk list
    Index,
    Offset,
    Length,
    Sha256,
  };

  bool skipping() const { return target_ == Target::Skip; }
  bool refuse() { return false; }
  // A member's value is in; the next one is named by a key.
  bool valueDone() {
    target_ = Target::Skip;
    return true;
  }


  std::int64_t* integerTarget() {
    switch (target_) {
      case Target::Size: return &manifest_.size;
      case Target::ChunkSize: return &manifest_.chunkSizeBytes;
      case Target::Index: return &chunk_.index;
      case Target::Offset: return &chunk_.offset;
      case Target::Length: return &chunk_.length;
      default: return nullptr;
    }
  }

  bool takeTime(std::string_view text) {
    if (isZeroTimeText(text)) {
      manifest_.modifiedAt.reset();
      return true;
    }
    auto time = base::parseRFC3339(text);
    if (!time) return false;
    manifest_.modifiedAt = *time;
    return true;
  }

  Manifest manifest_;
  Chunk chunk_;
  Target target_ = Target::Manifest;
  bool inChunk_ = false;
  std::array<bool, kManifestKeys.size()> manifestExact_{};
  std::array<bool, kChunkKeys.size()> chunkExact_{};
  OtherKeys manifestOthers_;
  OtherKeys chunkOthers_;
};

constexpr std::array<std::string_view, 4> kAcceptKeys = {"accepted", "error", "missingIndexes", "manifest"};

// Parser events of an agent's answer frame into a transferAccept, the manifest's own events handed
// to a ManifestBuilder: a download's manifest is filled without a document in between, so the
// frame costs its text and the chunks, never a tree of it. Refuses, like ManifestBuilder, whatever
// the generic decoder should judge.
class AcceptBuilder : public EventHandler {
 public:

  transferAccept take() {
    if (sawManifest_) accept_.manifest = std::move(manifest_.manifest());
    return std::move(accept_);
  }


  bool on_object_begin(boost::json::error_code& ec) {
    if (inManifest_) {
      ++depth_;
      return manifest_.on_object_begin(ec);
    }
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ != 1 || target_ != Target::Manifest || sawManifest_) return false;
    inManifest_ = sawManifest_ = true;
    manifestDepth_ = ++depth_;
    return manifest_.on_object_begin(ec);
  }
  bool on_object_end(std::size_t n, boost::json::error_code& ec) {
    if (!inManifest_) {
      --depth_;
      return true;
    }
    const bool taken = manifest_.on_object_end(n, ec);
    if (depth_-- == manifestDepth_) {
      inManifest_ = false;
      target_ = Target::Skip;
    }
    return taken;
  }
  bool on_array_begin(boost::json::error_code& ec) {
    if (inManifest_) {
      ++depth_;
      return manifest_.on_array_begin(ec);
    }
    if (depth_ != 1 || target_ != Target::MissingIndexes) return false;
    ++depth_;
    inIndexes_ = true;
    accept_.missingIndexes.clear();
    return true;
  }
  bool on_array_end(std::size_t n, boost::json::error_code& ec) {
    --depth_;
    if (inManifest_) return manifest_.on_array_end(n, ec);
    inIndexes_ = false;
    target_ = Target::Skip;
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_key_part(s, n, ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_key(s, n, ec);
    const int member = memberFor(whole(s), kAcceptKeys, exact_, others_);
    text_.clear();
    if (member == kRepeated) return false;
    target_ = member < 0 ? Target::Skip : static_cast<Target>(member);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_string_part(s, n, ec);
    if (target_ == Target::Error) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_string(s, n, ec);
    if (depth_ == 0) return false;  // the answer is an object, never a bare value
    if (target_ == Target::Error) accept_.error.assign(whole(s));
    text_.clear();
    return (target_ == Target::Error || target_ == Target::Skip) && valueDone();
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_number_part(s, ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_int64(i, s, ec);
    if (depth_ == 0) return false;
    text_.clear();
    if (inIndexes_) {
      accept_.missingIndexes.push_back(i);
      return true;
    }
    return target_ == Target::Skip;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_uint64(u, s, ec);
    if (depth_ == 0) return false;
    text_.clear();
    return target_ == Target::Skip && !inIndexes_;
  }
  bool on_double(double estimate, boost::json::string_view s, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_double(estimate, s, ec);
    if (depth_ == 0) return false;
    if (beyondDouble(estimate, s)) return false;
    return target_ == Target::Skip && !inIndexes_;
  }
  bool on_bool(bool b, boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_bool(b, ec);
    if (depth_ == 0) return false;
    if (target_ == Target::Accepted) accept_.accepted = b;
    return (target_ == Target::Accepted || target_ == Target::Skip) && !inIndexes_ && valueDone();
  }
  bool on_null(boost::json::error_code& ec) {
    if (inManifest_) return manifest_.on_null(ec);
    if (depth_ == 0) return false;
    return target_ == Target::Skip && !inIndexes_;
  }

 private:
  enum class Target : std::uint8_t { Accepted, Error, MissingIndexes, Manifest, Skip };

  bool valueDone() {
    target_ = Target::Skip;
    return true;
  }

  transferAccept accept_;
  ManifestBuilder manifest_;
  Target target_ = Target::Skip;
  std::size_t depth_ = 0;
  std::size_t manifestDepth_ = 0;
  bool inManifest_ = false;
  bool sawManifest_ = false;
  bool inIndexes_ = false;
  std::array<bool, kAcceptKeys.size()> exact_{};
  OtherKeys others_;
};

}  // namespace

base::Result<transferAccept> decodeAccept(std::string_view json) {
  if (auto accept = parseStreaming<AcceptBuilder>(json, [](AcceptBuilder& h) { return h.take(); })) {
    return std::move(*accept);
  }
  // Only a small answer may cost a document tree; a large one in any other form is refused.
  if (json.size() > kGenericAcceptBytes) {
    return base::fail("the agent's answer of " + std::to_string(json.size()) +
                      " bytes is not in the form of an answer frame");
  }
  return base::json::decode<transferAccept>(json);
}

base::Result<Manifest> decodeManifest(std::string_view json) {
  if (auto manifest = parseStreaming<ManifestBuilder>(json, [](ManifestBuilder& h) { return std::move(h.manifest()); })) {
    return std::move(*manifest);
  }
  return base::json::decode<Manifest>(json);
}

base::Status appendValue(std::string& out, const ModifiedTime& value) {
  if (value.has_value()) return base::json::appendValue(out, *value);
  out.push_back('"');
  out.append(kZeroTimeText);
  out.push_back('"');
  return {};
}

base::Status decodeScalar(boost::json::value& value, ModifiedTime& out, const base::json::detail::Path* path) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (value.is_string() && isZeroTimeText(viewOf(value.get_string()))) {
    out.reset();
    return {};
  }
  base::Time time{};
  if (base::Status decoded = base::json::detail::decodeScalar(value, time, path); !decoded) return decoded;
  out = time;
  return {};
}

base::Status appendValue(std::string& out, const Sha256Digest& value) {
  return base::json::appendValue(out, value.hex());
}

base::Status decodeScalar(boost::json::value& value, Sha256Digest& out, const base::json::detail::Path* path) {
  std::string text;
  if (base::Status decoded = base::json::detail::decodeScalar(value, text, path); !decoded) return decoded;
  out = Sha256Digest(text);
  return {};
}

}  // namespace transfer
