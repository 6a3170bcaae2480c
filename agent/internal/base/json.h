#pragma once

// JSON with the house rules: compact output, record keys in declaration order, map and ad-hoc
// object keys in byte order, HTML-safe string escapes, numbers the way JavaScript prints them; on
// input, keys matched without regard to ASCII case, unknown keys ignored, wrong types and trailing
// data refused.
//
// A record describes its JSON form once, for both directions, with a static member function:
//
//   struct Health {
//     std::string status;
//     std::int64_t count = 0;
//     static constexpr auto jsonFields() {
//       using base::json::field, base::json::kOmitEmpty;
//       return std::tuple{field("status", &Health::status), field("count", &Health::count, kOmitEmpty)};
//     }
//   };
//
// Member types: std::string, bool, integers (range-checked when read), double, base::Time (RFC 3339
// text), std::vector<T>, std::optional<T>, std::map<std::string, T>, records, and
// boost::json::value for parts passed through untouched. A list that must tell null from []
// is a std::optional<std::vector<T>>: nullopt is written as null.
//
// This header only names the Boost.JSON types, so that the many files that merely describe records
// do not compile Boost.JSON; code that works on boost::json values itself (parse() results, such
// members) includes agent/internal/base/json_value.h instead.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"

namespace base::json {

// Deepest nesting of arrays and objects that parse() accepts; far beyond any document of ours,
// shallow enough that hostile input cannot exhaust a thread's stack.
inline constexpr std::size_t kMaxDepth = 1000;

// ---- Writing pieces by hand (the logger builds its lines from these) ----

// `s` in double quotes. <, >, & and U+2028/U+2029 are written as \u escapes, control characters as
// \n, \r, \t or \u00XX, and each byte that is not part of valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

void appendNumber(std::string& out, std::int64_t v);
void appendNumber(std::string& out, std::uint64_t v);
// Shortest text that reads back as the same double, as JavaScript prints it ("3", "0.1", "1e+21",
// "1.5e-7"; -0 as "0"). NaN and infinities have no JSON form: "null" is written and false returned.
bool appendNumber(std::string& out, double v);

template <std::integral I>
  requires(!std::same_as<I, bool>)
void appendNumber(std::string& out, I v) {
  if constexpr (std::is_signed_v<I>) {
    appendNumber(out, static_cast<std::int64_t>(v));
  } else {
    appendNumber(out, static_cast<std::uint64_t>(v));
  }
}

// ---- Describing records ----

template <class Owner, class Member, bool kOmit>
struct Field {
  static constexpr bool kOmitsEmpty = kOmit;
  std::string_view name;
  Member Owner::*member;
};

// Marks a field that is left out when its value is empty: "", 0, false, an empty list or map, a
// nullopt (and, for an optional list or map, also an empty one), a null boost::json::value.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

template <class Owner, class Member>
constexpr Field<Owner, Member, false> field(std::string_view name, Member Owner::*member) {
  return {name, member};
}
template <class Owner, class Member>
constexpr Field<Owner, Member, true> field(std::string_view name, Member Owner::*member, OmitEmpty) {
  return {name, member};
}

template <class T>
concept Record = requires { T::jsonFields(); };

// ---- Whole documents ----

template <class T>
Result<std::string> encode(const T& value);
// Appends the JSON of `value`; fails only on a NaN or infinite double (then `out` holds a partial
// document).
template <class T>
Status appendValue(std::string& out, const T& value);

// One JSON value and nothing after it but white space. Errors read like "unexpected end of JSON
// input" or "invalid character 'x' after top-level value". Refused besides bad syntax: nesting
// deeper than kMaxDepth, invalid UTF-8, numbers beyond the range of a double, and an object that
// has the same key (byte for byte) twice: {"k":1,"k":2} gives "duplicate key \"k\" at offset 12",
// the offset of that object's end.
Result<boost::json::value> parse(std::string_view text);

// A T from JSON text. A key matches a field without regard to ASCII case, but an exact match wins;
// of keys that differ only in case and none of which is exact, the last wins; unknown keys are
// ignored. An absent key leaves the member at its
// default, and so does null, except that null makes an optional nullopt and a list or map empty.
// Floats for integers, integers out of range and other wrong types are errors naming the field.
// A record must come from an object.
template <class T>
Result<T> decode(std::string_view text);

// Applies a parsed document over `value` by the rules of decode, except that absent keys (and
// nulls) keep what `value` already holds rather than the member's default. Strings and nested
// documents may be moved out of `document`. On failure `value` may be partly changed.
template <class T>
Status decodeInto(boost::json::value& document, T& value);

// ============================================================================================
// Implementation.

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class A>
struct IsStringMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct IsStringMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <class T>
concept Container = IsVector<T>::value || IsStringMap<T>::value;
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;
template <class T>
concept BoostJson =
    std::same_as<T, boost::json::value> || std::same_as<T, boost::json::object> || std::same_as<T, boost::json::array>;

// Field names are written without escaping and matched without regard to case, so they must be
// plain printable ASCII and distinct from each other even when case is ignored.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}
constexpr bool isPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}
template <class Fields>
constexpr bool validFieldNames(const Fields& fields) {
  return std::apply(
      [](const auto&... f) {
        const std::array<std::string_view, sizeof...(f)> names{f.name...};
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (!isPlainName(names[i])) return false;
          for (std::size_t j = 0; j < i; ++j) {
            if (equalFoldASCII(names[i], names[j])) return false;
          }
        }
        return true;
      },
      fields);
}

template <Record T>
inline constexpr auto kFieldsOf = T::jsonFields();

template <Record T>
constexpr const auto& fieldsOf() {
  static_assert(validFieldNames(kFieldsOf<T>),
                "JSON field names must be printable ASCII without \" \\ < > &, distinct without regard to case");
  return kFieldsOf<T>;
}

// Out-of-line access to boost::json values, which are incomplete types here.
bool isNull(const boost::json::value& v);
bool isEmptyBoost(const boost::json::value& v);  // null
bool isEmptyBoost(const boost::json::object& v);
bool isEmptyBoost(const boost::json::array& v);
boost::json::array* asArray(boost::json::value& v);  // nullptr when `v` is not an array
boost::json::object* asObject(boost::json::value& v);  // nullptr when `v` is not an object
std::size_t arraySize(const boost::json::array& items);
boost::json::value& arrayElement(boost::json::array& items, std::size_t i);
// Members in document order.
std::size_t memberCount(const boost::json::object& object);
std::string_view memberKey(const boost::json::object& object, std::size_t i);
boost::json::value& memberValue(boost::json::object& object, std::size_t i);

// ---- writing ----

Error unsupportedNumber(double v);
Status appendBoost(std::string& out, const boost::json::value& v);
Status appendBoost(std::string& out, const boost::json::object& v);
Status appendBoost(std::string& out, const boost::json::array& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view> || Container<T>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::same_as<T, double>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (Container<typename T::value_type>) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (BoostJson<T>) {
    return isEmptyBoost(v);
  } else {
    static_assert(kAlwaysFalse<T>, "kOmitEmpty on a type without an empty value: use std::optional");
  }
}

template <class T, class F>
bool appendField(std::string& out, const T& record, const F& f, bool& first, Status& status) {
  const auto& v = record.*f.member;
  if constexpr (F::kOmitsEmpty) {
    if (isEmpty(v)) return true;
  }
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(f.name);
  out.append("\":", 2);
  status = appendValue(out, v);
  return status.has_value();
}

template <class T>
Status appendRecord(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  Status status;
  std::apply([&](const auto&... f) { (void)(appendField(out, record, f, first, status) && ...); }, fieldsOf<T>());
  if (!status) return status;
  out.push_back('}');
  return {};
}

template <class T>
Status appendSequence(std::string& out, const T& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    if (Status status = appendValue(out, item); !status) return status;
  }
  out.push_back(']');
  return {};
}

template <class T>
Status appendMap(std::string& out, const T& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : map) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, key);
    out.push_back(':');
    if (Status status = appendValue(out, item); !status) return status;
  }
  out.push_back('}');
  return {};
}

// ---- reading ----

// Parses `text` into a short-lived arena and hands the document to `read` with `target`.
using DocumentReader = Status (*)(boost::json::value& document, void* target);
Status readDocument(std::string_view text, DocumentReader read, void* target);

// Where a value sits in the document, for error messages; built on the stack while descending.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // a field name or map key
  std::size_t index = 0;
  bool element = false;  // an array element at `index` rather than a key
};

Error typeError(const boost::json::value& v, const Path* path, std::string_view type);
boost::json::value* findMember(boost::json::object& object, std::string_view name);

Status decodeScalar(boost::json::value& v, std::string& out, const Path* path);
Status decodeScalar(boost::json::value& v, bool& out, const Path* path);
Status decodeScalar(boost::json::value& v, double& out, const Path* path);
Status decodeScalar(boost::json::value& v, Time& out, const Path* path);
Status decodeScalar(boost::json::value& v, boost::json::value& out, const Path* path);
Status decodeScalar(boost::json::value& v, boost::json::object& out, const Path* path);
Status decodeScalar(boost::json::value& v, boost::json::array& out, const Path* path);
Result<std::int64_t> decodeSigned(const boost::json::value& v, const Path* path, std::int64_t min,
                                  std::int64_t max, std::string_view type);
Result<std::uint64_t> decodeUnsigned(const boost::json::value& v, const Path* path, std::uint64_t max,
                                     std::string_view type);

template <Integer I>
constexpr std::string_view integerTypeName() {
  constexpr bool kSigned = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return kSigned ? "int8" : "uint8";
    case 2: return kSigned ? "int16" : "uint16";
    case 4: return kSigned ? "int32" : "uint32";
    default: return kSigned ? "int64" : "uint64";
  }
}

template <class T>
Status decodeInto(boost::json::value& v, T& out, const Path* path);

template <class T, class F>
bool decodeField(boost::json::object& object, T& record, const F& f, const Path* path, Status& status) {
  boost::json::value* v = findMember(object, f.name);
  if (v == nullptr) return true;
  const Path here{path, f.name};
  status = decodeInto(*v, record.*f.member, &here);
  return status.has_value();
}

template <class T>
Status decodeInto(boost::json::value& v, T& out, const Path* path) {
  if constexpr (IsOptional<T>::value) {
    if (isNull(v)) {
      out.reset();
      return {};
    }
    if (!out.has_value()) out.emplace();
    return decodeInto(v, *out, path);
  } else if constexpr (IsVector<T>::value) {
    if (isNull(v)) {
      out.clear();
      return {};
    }
    boost::json::array* items = asArray(v);
    if (items == nullptr) return fail(typeError(v, path, "array"));
    const std::size_t size = arraySize(*items);
    out.clear();
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      const Path here{path, {}, i, true};
      typename T::value_type item{};
      if (Status status = decodeInto(arrayElement(*items, i), item, &here); !status) return status;
      out.push_back(std::move(item));
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (isNull(v)) {
      out.clear();
      return {};
    }
    boost::json::object* object = asObject(v);
    if (object == nullptr) return fail(typeError(v, path, "object"));
    const std::size_t count = memberCount(*object);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view key = memberKey(*object, i);
      const Path here{path, key};
      typename T::mapped_type item{};
      if (Status status = decodeInto(memberValue(*object, i), item, &here); !status) return status;
      out.insert_or_assign(std::string(key), std::move(item));
    }
    return {};
  } else if constexpr (Record<T>) {
    if (isNull(v)) return {};
    boost::json::object* object = asObject(v);
    if (object == nullptr) return fail(typeError(v, path, "object"));
    Status status;
    std::apply([&](const auto&... f) { (void)(decodeField(*object, out, f, path, status) && ...); }, fieldsOf<T>());
    return status;
  } else if constexpr (Integer<T>) {
    if (isNull(v)) return {};
    if constexpr (std::is_signed_v<T>) {
      auto n = decodeSigned(v, path, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            integerTypeName<T>());
      if (!n) return fail(std::move(n.error()));
      out = static_cast<T>(*n);
    } else {
      auto n = decodeUnsigned(v, path, std::numeric_limits<T>::max(), integerTypeName<T>());
      if (!n) return fail(std::move(n.error()));
      out = static_cast<T>(*n);
    }
    return {};
  } else if constexpr (requires { decodeScalar(v, out, path); }) {
    return decodeScalar(v, out, path);
  } else {
    static_assert(kAlwaysFalse<T>, "type not supported by base::json");
  }
}

}  // namespace detail

template <class T>
Status appendValue(std::string& out, const T& value) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    appendString(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (detail::Integer<T>) {
    appendNumber(out, value);
  } else if constexpr (std::same_as<T, double>) {
    if (!appendNumber(out, value)) return fail(detail::unsupportedNumber(value));
  } else if constexpr (std::same_as<T, Time>) {
    // RFC 3339 text never needs escaping.
    out.push_back('"');
    appendRFC3339(out, value);
    out.push_back('"');
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value.has_value()) {
      out.append("null");
      return {};
    }
    return appendValue(out, *value);
  } else if constexpr (detail::IsVector<T>::value) {
    return detail::appendSequence(out, value);
  } else if constexpr (detail::IsStringMap<T>::value) {
    return detail::appendMap(out, value);
  } else if constexpr (Record<T>) {
    return detail::appendRecord(out, value);
  } else if constexpr (detail::BoostJson<T>) {
    return detail::appendBoost(out, value);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type not supported by base::json");
  }
  return {};
}

template <class T>
Result<std::string> encode(const T& value) {
  std::string out;
  if (Status status = appendValue(out, value); !status) return fail(std::move(status.error()));
  return out;
}

template <class T>
Result<T> decode(std::string_view text) {
  T out{};
  const auto read = [](boost::json::value& document, void* target) {
    return json::decodeInto(document, *static_cast<T*>(target));
  };
  if (Status status = detail::readDocument(text, read, &out); !status) return fail(std::move(status.error()));
  return out;
}

template <class T>
Status decodeInto(boost::json::value& document, T& value) {
  if constexpr (Record<T>) {
    if (detail::asObject(document) == nullptr) return fail(detail::typeError(document, nullptr, "object"));
  }
  return detail::decodeInto(document, value, nullptr);
}

}  // namespace base::json
