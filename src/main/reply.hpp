// A command's outcome as the page receives it: a JSON value, JSON text that
// is already written out (a large base64 image, a list written row by row),
// or the message text of a failure.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "utils/json.hpp"

namespace commands {

class Reply {
 public:
  // Anything a JSON value is made from: `return Json(...)`, `return nullptr`.
  template <class U, class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Reply> &&
                                              std::is_constructible_v<Json, U&&>>>
  Reply(U&& value) : v_(std::in_place_index<0>, Json(std::forward<U>(value))) {}

  static Reply fail(std::string message) { return Reply(Msg{std::move(message)}); }
  // `json_text` must be one complete, valid JSON value; it is sent as it is.
  static Reply raw_json(std::string json_text) { return Reply(Raw{std::move(json_text)}); }

  bool ok() const { return v_.index() != 2; }
  bool is_raw() const { return v_.index() == 1; }

  // The value; a raw reply is read back into a value on first use.
  Json& value() {
    assert(ok());
    if (is_raw()) v_.emplace<0>(Json::parse(std::get<1>(v_).text));
    return std::get<0>(v_);
  }
  // The reply as compact JSON text, handed over: the buffer the transport sends.
  // Throws Json::type_error when a text in the value is not UTF-8.
  std::string take_text() {
    assert(ok());
    if (is_raw()) return std::move(std::get<1>(v_).text);
    return std::get<0>(v_).dump();
  }
  const std::string& message() const {
    assert(!ok());
    return std::get<2>(v_).text;
  }

 private:
  struct Raw { std::string text; };
  struct Msg { std::string text; };
  explicit Reply(Raw r) : v_(std::in_place_index<1>, std::move(r)) {}
  explicit Reply(Msg m) : v_(std::in_place_index<2>, std::move(m)) {}
  std::variant<Json, Raw, Msg> v_;
};

}  // namespace commands
