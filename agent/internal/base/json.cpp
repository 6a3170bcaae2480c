#include "agent/internal/base/json_value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "agent/internal/base/strings.h"

namespace base::json {

// ---- strings ----

namespace {

enum ByteClass : std::uint8_t { kCopied, kEscaped, kMultiByte };

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = kEscaped;
  for (const char c : {'"', '\\', '<', '>', '&'}) classes[static_cast<unsigned char>(c)] = kEscaped;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = kMultiByte;
  return classes;
}();

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), or 0 when there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t left) {
  const auto continues = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return k < left && p[k] >= low && p[k] <= high;
  };
  const unsigned char lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
  if (lead == 0xE0) return continues(1, 0xA0) && continues(2) ? 3 : 0;
  if (lead == 0xED) return continues(1, 0x80, 0x9F) && continues(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return continues(1) && continues(2) ? 3 : 0;
  if (lead == 0xF0) return continues(1, 0x90) && continues(2) && continues(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return continues(1) && continues(2) && continues(3) ? 4 : 0;
  if (lead == 0xF4) return continues(1, 0x80, 0x8F) && continues(2) && continues(3) ? 4 : 0;
  return 0;
}

// True when any of the eight bytes in `x` is not simply copied: a control character, a byte of a
// multi-byte sequence, or one of " \\ < > &. Lets plain text be scanned a word at a time.
bool wordNeedsAttention(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  const auto hasByteBelow = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHighBits; };
  const auto hasByte = [&](unsigned char c) { return hasByteBelow(x ^ (kOnes * c), 1); };
  return ((x & kHighBits) | hasByteBelow(x, 0x20) | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') |
          hasByte('&')) != 0;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  std::size_t written = 0;  // s[0, written) is already in `out`
  const auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    out.append(s.data() + written, at - written);
    out.append(with);
    written = at + length;
  };

  std::size_t i = 0;
  while (i < size) {
    for (std::uint64_t word; i + 8 <= size; i += 8) {
      std::memcpy(&word, bytes + i, 8);
      if (wordNeedsAttention(word)) break;
    }
    // Byte by byte through the next eight, then back to whole words.
    for (const std::size_t stop = std::min(i + 8, size); i < stop;) {
      const std::uint8_t byteClass = kByteClasses[bytes[i]];
      if (byteClass == kCopied) {
        ++i;
      } else if (byteClass == kEscaped) {
        out.append(s.data() + written, i - written);
        appendEscape(out, bytes[i]);
        written = ++i;
      } else {
        std::size_t length = utf8SequenceLength(bytes + i, size - i);
        // U+2028 and U+2029 end lines in JavaScript source, so they are escaped too.
        if (length == 3 && bytes[i] == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8) {
          replace(i, 3, bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        } else if (length == 0) {
          replace(i, 1, "\\ufffd");
          length = 1;
        }
        i += length;
      }
    }
  }
  out.append(s.data() + written, size - written);
  out.push_back('"');
}

// ---- numbers ----

void appendNumber(std::string& out, std::int64_t v) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, v);
  out.append(text, result.ptr);
}

void appendNumber(std::string& out, std::uint64_t v) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, v);
  out.append(text, result.ptr);
}

bool appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return false;
  }
  if (v == 0) {  // also -0, which JavaScript prints as "0"
    out.push_back('0');
    return true;
  }
  // The shortest round-trip digits and the decimal exponent, then laid out by JavaScript's rules:
  // plain notation for exponents -6..20, "d.ddde±x" otherwise.
  char scientific[32];
  const auto converted = std::to_chars(scientific, scientific + sizeof scientific, v, std::chars_format::scientific);
  const std::string_view text(scientific, static_cast<std::size_t>(converted.ptr - scientific));
  const std::size_t e = text.find('e');
  char digits[24];
  std::size_t count = 0;
  for (const char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits[count++] = c;
  }
  std::string_view exponentText = text.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  char result[48];
  char* p = result;
  if (v < 0) *p++ = '-';
  if (exponent >= -6 && exponent <= 20) {
    if (exponent < 0) {
      *p++ = '0';
      *p++ = '.';
      p = std::fill_n(p, -exponent - 1, '0');
      p = std::copy_n(digits, count, p);
    } else if (count <= static_cast<std::size_t>(exponent) + 1) {
      p = std::copy_n(digits, count, p);
      p = std::fill_n(p, static_cast<std::size_t>(exponent) + 1 - count, '0');
    } else {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      p = std::copy_n(digits, whole, p);
      *p++ = '.';
      p = std::copy_n(digits + whole, count - whole, p);
    }
  } else {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      p = std::copy_n(digits + 1, count - 1, p);
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    p = std::to_chars(p, result + sizeof result, exponent < 0 ? -exponent : exponent).ptr;
  }
  out.append(result, p);
  return true;
}

// ---- ad-hoc values ----

namespace detail {

bool isNull(const boost::json::value& v) { return v.is_null(); }
bool isEmptyBoost(const boost::json::value& v) { return v.is_null(); }
bool isEmptyBoost(const boost::json::object& v) { return v.empty(); }
bool isEmptyBoost(const boost::json::array& v) { return v.empty(); }
boost::json::array* asArray(boost::json::value& v) { return v.if_array(); }
boost::json::object* asObject(boost::json::value& v) { return v.if_object(); }
std::size_t arraySize(const boost::json::array& items) { return items.size(); }
boost::json::value& arrayElement(boost::json::array& items, std::size_t i) { return items[i]; }
std::size_t memberCount(const boost::json::object& object) { return object.size(); }
std::string_view memberKey(const boost::json::object& object, std::size_t i) {
  const boost::json::string_view key = object.begin()[i].key();
  return std::string_view(key.data(), key.size());
}
boost::json::value& memberValue(boost::json::object& object, std::size_t i) { return object.begin()[i].value(); }

Error unsupportedNumber(double v) {
  return Error(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
}

Status appendBoost(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); break;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case boost::json::kind::int64: appendNumber(out, v.get_int64()); break;
    case boost::json::kind::uint64: appendNumber(out, v.get_uint64()); break;
    case boost::json::kind::double_:
      if (!appendNumber(out, v.get_double())) return fail(unsupportedNumber(v.get_double()));
      break;
    case boost::json::kind::string: {
      const boost::json::string& s = v.get_string();
      appendString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: return appendBoost(out, v.get_array());
    case boost::json::kind::object: return appendBoost(out, v.get_object());
  }
  return {};
}

Status appendBoost(std::string& out, const boost::json::array& items) {
  out.push_back('[');
  bool first = true;
  for (const boost::json::value& item : items) {
    if (!first) out.push_back(',');
    first = false;
    if (Status status = appendBoost(out, item); !status) return status;
  }
  out.push_back(']');
  return {};
}

Status appendBoost(std::string& out, const boost::json::object& object) {
  const auto keyOf = [](const boost::json::key_value_pair* member) {
    return std::string_view(member->key().data(), member->key().size());
  };
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  // std::string_view compares bytes as unsigned values: byte order.
  std::sort(members.begin(), members.end(), [&](auto* a, auto* b) { return keyOf(a) < keyOf(b); });
  out.push_back('{');
  bool first = true;
  for (const boost::json::key_value_pair* member : members) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, keyOf(member));
    out.push_back(':');
    if (Status status = appendBoost(out, member->value()); !status) return status;
  }
  out.push_back('}');
  return {};
}

}  // namespace detail

// ---- parsing ----

namespace {

// Builds a boost::json::value like Boost's own parser does, except that doubles are read again
// from their text with std::from_chars, which rounds correctly where Boost's fast path may not.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit ValueBuilder(boost::json::storage_ptr storage) { stack_.reset(std::move(storage)); }

  boost::json::value release() { return stack_.release(); }
  // Why the builder stopped the parse, or empty.
  const std::string& failure() const { return failure_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    objectKeys_.push_back(keyEnds_.size());
    return true;
  }
  bool on_object_end(std::size_t n, boost::json::error_code& ec) {
    const std::size_t first = objectKeys_.back();
    objectKeys_.pop_back();
    if (const auto repeated = repeatedKey(first)) {
      constexpr std::size_t kShownKeyBytes = 64;
      failure_ = "duplicate key " + quote(repeated->substr(0, kShownKeyBytes)) +
                 (repeated->size() > kShownKeyBytes ? "..." : "");
      ec = boost::json::error::syntax;
      return false;
    }
    keyText_.resize(keyStart(first));
    keyEnds_.resize(first);
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    keyText_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_key(s);
    keyText_.append(s.data(), s.size());
    keyEnds_.push_back(keyText_.size());
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double estimate, boost::json::string_view s, boost::json::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) text = number_.append(text);
    double value = estimate;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      // Too small rounds to (nearly) zero, as Boost's estimate already does; too large is an error.
      if (!std::isfinite(estimate)) {
        failure_ = fmt::format("number {} out of range", text);
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      value = estimate;
    } else if (result.ec != std::errc()) {
      value = estimate;
    }
    number_.clear();
    stack_.push_double(value);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  std::size_t keyStart(std::size_t key) const { return key == 0 ? 0 : keyEnds_[key - 1]; }
  std::string_view keyAt(std::size_t key) const {
    return std::string_view(keyText_).substr(keyStart(key), keyEnds_[key] - keyStart(key));
  }

  // A key that the object whose keys begin at `first` has more than once.
  std::optional<std::string_view> repeatedKey(std::size_t first) const {
    const std::size_t end = keyEnds_.size();
    if (end - first <= 16) {
      for (std::size_t i = first + 1; i < end; ++i) {
        for (std::size_t j = first; j < i; ++j) {
          if (keyAt(i) == keyAt(j)) return keyAt(i);
        }
      }
      return std::nullopt;
    }
    std::vector<std::string_view> sorted;
    sorted.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) sorted.push_back(keyAt(i));
    std::sort(sorted.begin(), sorted.end());
    const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeated == sorted.end()) return std::nullopt;
    return *repeated;
  }

  boost::json::value_stack stack_;
  std::string number_;  // the first parts of a number split across input buffers
  std::string failure_;
  // The keys of the objects still open, end to end, to refuse an object that repeats one: which
  // member a repeated key means is a guess that readers of the same text may make differently.
  std::string keyText_;
  std::vector<std::size_t> keyEnds_;     // where each key ends in keyText_
  std::vector<std::size_t> objectKeys_;  // per open object, the index of its first key
};

std::string describeByte(char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

Error syntaxError(std::string_view text, std::size_t offset, const boost::json::error_code& ec,
                  const std::string& builderFailure) {
  if (!builderFailure.empty()) return Error(fmt::format("{} at offset {}", builderFailure, offset));
  if (ec == boost::json::error::incomplete || offset >= text.size()) return Error("unexpected end of JSON input");
  if (ec == boost::json::error::too_deep) {
    return Error(fmt::format("exceeded max depth of {} at offset {}", kMaxDepth, offset));
  }
  if (ec == boost::json::error::syntax) {
    return Error(fmt::format("invalid character {} at offset {}", describeByte(text[offset]), offset));
  }
  return Error(fmt::format("{} at offset {}", ec.message(), offset));
}

}  // namespace

namespace detail {

Result<boost::json::value> parse(std::string_view text, boost::json::storage_ptr storage) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  try {
    boost::json::basic_parser<ValueBuilder> parser(options, std::move(storage));
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return fail(syntaxError(text, used, ec, parser.handler().failure()));
    // The parser stops after the first value and the white space that follows it.
    if (used < text.size()) {
      return fail(fmt::format("invalid character {} after top-level value", describeByte(text[used])));
    }
    return parser.handler().release();
  } catch (const std::exception& e) {
    return fail(fmt::format("json: {}", e.what()));
  }
}

Status readDocument(std::string_view text, DocumentReader read, void* target) {
  // The document lives only while it is copied out, so its nodes come from one arena, freed at once.
  boost::json::monotonic_resource arena;
  Result<boost::json::value> parsed = parse(text, &arena);
  if (!parsed) return fail(std::move(parsed.error()));
  return read(*parsed, target);
}

}  // namespace detail

Result<boost::json::value> parse(std::string_view text) { return detail::parse(text, {}); }

// ---- reading into typed values ----

namespace detail {

namespace {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// "field \"items[2].name\"", or "value" at the top level.
std::string describePath(const Path* path) {
  if (path == nullptr) return "value";
  std::vector<const Path*> steps;
  for (const Path* step = path; step != nullptr; step = step->parent) steps.push_back(step);
  std::string text;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Path& step = **it;
    if (step.element) {
      fmt::format_to(std::back_inserter(text), "[{}]", step.index);
    } else {
      if (!text.empty()) text.push_back('.');
      text.append(step.key);
    }
  }
  return "field " + quote(text);
}

Error numberError(const boost::json::value& v, const Path* path, std::string_view type) {
  std::string number;
  (void)detail::appendBoost(number, v);
  return Error(fmt::format("json: cannot unmarshal number {} into {} of type {}", number, describePath(path), type));
}

}  // namespace

Error typeError(const boost::json::value& v, const Path* path, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", kindName(v), describePath(path), type));
}

boost::json::value* findMember(boost::json::object& object, std::string_view name) {
  if (boost::json::value* exact = object.if_contains(boost::json::string_view(name.data(), name.size()))) {
    return exact;
  }
  boost::json::value* folded = nullptr;
  for (auto& member : object) {
    if (equalFoldASCII(std::string_view(member.key().data(), member.key().size()), name)) folded = &member.value();
  }
  return folded;
}

Status decodeScalar(boost::json::value& v, std::string& out, const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, path, "string"));
  const boost::json::string& s = v.get_string();
  out.assign(s.data(), s.size());
  return {};
}

Status decodeScalar(boost::json::value& v, bool& out, const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return fail(typeError(v, path, "bool"));
  out = v.get_bool();
  return {};
}

Status decodeScalar(boost::json::value& v, double& out, const Path* path) {
  switch (v.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); return {};
    case boost::json::kind::uint64: out = static_cast<double>(v.get_uint64()); return {};
    case boost::json::kind::double_: out = v.get_double(); return {};
    default: return fail(typeError(v, path, "number"));
  }
}

Status decodeScalar(boost::json::value& v, Time& out, const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, path, "time"));
  const boost::json::string& s = v.get_string();
  Result<Time> t = parseRFC3339(std::string_view(s.data(), s.size()));
  if (!t) return failWrap("json: " + describePath(path), std::move(t.error()));
  out = *t;
  return {};
}

Status decodeScalar(boost::json::value& v, boost::json::value& out, const Path*) {
  out = std::move(v);
  return {};
}

Status decodeScalar(boost::json::value& v, boost::json::object& out, const Path* path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return fail(typeError(v, path, "object"));
  out = std::move(v.get_object());
  return {};
}

Status decodeScalar(boost::json::value& v, boost::json::array& out, const Path* path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(typeError(v, path, "array"));
  out = std::move(v.get_array());
  return {};
}

Result<std::int64_t> decodeSigned(const boost::json::value& v, const Path* path, std::int64_t min,
                                  std::int64_t max, std::string_view type) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      if (v.get_int64() < min || v.get_int64() > max) return fail(numberError(v, path, type));
      return v.get_int64();
    case boost::json::kind::uint64:
      if (v.get_uint64() > static_cast<std::uint64_t>(max)) return fail(numberError(v, path, type));
      return static_cast<std::int64_t>(v.get_uint64());
    case boost::json::kind::double_: return fail(numberError(v, path, type));
    default: return fail(typeError(v, path, type));
  }
}

Result<std::uint64_t> decodeUnsigned(const boost::json::value& v, const Path* path, std::uint64_t max,
                                     std::string_view type) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      if (v.get_int64() < 0 || static_cast<std::uint64_t>(v.get_int64()) > max) {
        return fail(numberError(v, path, type));
      }
      return static_cast<std::uint64_t>(v.get_int64());
    case boost::json::kind::uint64:
      if (v.get_uint64() > max) return fail(numberError(v, path, type));
      return v.get_uint64();
    case boost::json::kind::double_: return fail(numberError(v, path, type));
    default: return fail(typeError(v, path, type));
  }
}

}  // namespace detail

}  // namespace base::json
