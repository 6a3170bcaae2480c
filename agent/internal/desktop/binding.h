#pragma once

// The binding protocol between a page and the application, without the web view: a bound function
// gets the JSON text of each argument of a call, decodes them into its declared parameters
// (std::string, std::int64_t, or RawJSON passed on unchanged) and answers with the JSON text of its
// value ("null" for a function without one) or with the message the page's promise rejects with.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace desktop {

// An argument taken as the page sent it.
struct RawJSON {
  std::string text;
};

// The JSON text of the value, or the rejection's message.
using CallOutcome = std::expected<std::string, std::string>;
using BoundFunction = std::function<CallOutcome(const std::vector<std::string>& arguments)>;

inline constexpr std::string_view kArgumentsMismatch = "function arguments mismatch";

namespace binding_detail {

template <class T>
struct isResult : std::false_type {};
template <class T>
struct isResult<base::Result<T>> : std::true_type {};

template <class T>
std::expected<T, std::string> decodeArgument(const std::string& text) {
  if constexpr (std::same_as<T, RawJSON>) {
    return RawJSON{text};
  } else {
    auto decoded = base::json::decode<T>(text);
    if (!decoded) return std::unexpected(decoded.error().message());
    return std::move(*decoded);
  }
}

template <class T>
CallOutcome encodeValue(const T& value) {
  auto text = base::json::encode(value);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

template <class R>
CallOutcome answer(R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (std::same_as<Plain, base::Status>) {
    if (!result) return std::unexpected(result.error().message());
    return std::string("null");
  } else if constexpr (isResult<Plain>::value) {
    if (!result) return std::unexpected(result.error().message());
    return encodeValue(*result);
  } else {
    return encodeValue(result);
  }
}

template <class F, class... Params, std::size_t... I>
CallOutcome call(F& function, const std::vector<std::string>& arguments, std::index_sequence<I...>) {
  if (arguments.size() != sizeof...(Params)) return std::unexpected(std::string(kArgumentsMismatch));
  std::tuple<std::expected<std::remove_cvref_t<Params>, std::string>...> decoded{
      decodeArgument<std::remove_cvref_t<Params>>(arguments[I])...};
  std::string failure;
  // The first argument that does not decode names the rejection.
  ((failure.empty() && !std::get<I>(decoded) ? (void)(failure = std::get<I>(decoded).error()) : void()), ...);
  if (!failure.empty()) return std::unexpected(failure);
  using R = std::invoke_result_t<F&, std::remove_cvref_t<Params>&...>;
  if constexpr (std::is_void_v<R>) {
    function(*std::get<I>(decoded)...);
    return std::string("null");
  } else {
    return answer(function(*std::get<I>(decoded)...));
  }
}

template <class F, class Signature>
struct binder;
template <class F, class R, class C, class... Params>
struct binder<F, R (C::*)(Params...) const> {
  static BoundFunction make(F function) {
    return [function = std::move(function)](const std::vector<std::string>& arguments) mutable {
      return call<F, Params...>(function, arguments, std::index_sequence_for<Params...>{});
    };
  }
};
template <class F, class R, class C, class... Params>
struct binder<F, R (C::*)(Params...)> : binder<F, R (C::*)(Params...) const> {};

}  // namespace binding_detail

// Wraps a callable (a lambda, or a std::function) whose parameters are std::string, std::int64_t
// or RawJSON and which returns nothing, a value, base::Status or base::Result<T>.
template <class F>
BoundFunction bindFunction(F function) {
  return binding_detail::binder<F, decltype(&F::operator())>::make(std::move(function));
}

}  // namespace desktop
