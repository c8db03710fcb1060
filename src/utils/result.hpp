// Error values and results. Operations return a value or an error; nothing
// reports failures through exceptions.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace utils {

// Writes `text` between double quotes with quotes, backslashes and control
// characters escaped: the debug form of a plain text.
std::string debug_quoted(const std::string& text);

// An error value with a display text and a debug text.
struct Error {
  std::string display;
  std::string debug;

  // A plain text error: the display text is the message itself, the debug
  // text is the message quoted.
  static Error text(std::string message) {
    Error e;
    e.debug = debug_quoted(message);
    e.display = std::move(message);
    return e;
  }
  // A library or platform error whose display and debug forms differ.
  static Error with_debug(std::string display, std::string debug) {
    return Error{std::move(display), std::move(debug)};
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // By value, so `for (auto& x : f().value())` never reads a dead temporary.
  T value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

// A command's outcome: its value, or the message text the page receives.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Outcome fail(std::string message) { return Outcome(Msg{std::move(message)}); }
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const std::string& message() const { return std::get<1>(v_).text; }

 private:
  struct Msg {
    std::string text;
  };
  explicit Outcome(Msg m) : v_(std::in_place_index<1>, std::move(m)) {}
  std::variant<T, Msg> v_;
};

}  // namespace utils
