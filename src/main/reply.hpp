// A command's outcome as the page receives it: a JSON value, JSON text that
// is already written out (a large base64 image, a list written row by row),
// or the message text of a failure.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/mapped_text.hpp"
#include "utils/json.hpp"

namespace commands {

class Reply {
 public:
  // Anything a JSON value is made from: `return Json(...)`, `return nullptr`.
  template <class U,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Reply> && std::is_constructible_v<Json, U&&>>>
  Reply(U&& value) : v_(std::in_place_index<0>, Json(std::forward<U>(value))) {}

  static Reply fail(std::string message) { return Reply(Msg{std::move(message)}); }
  // `json_text` must be one complete, valid JSON value; it is sent as it is.
  static Reply raw_json(std::string json_text) { return Reply(Raw{std::move(json_text)}); }
  // The same, written in pieces that together make one JSON value: a
  // transport that can send them one after another never joins them.
  static Reply raw_json_pieces(std::vector<std::string> pieces) { return Reply(Pieces{std::move(pieces)}); }
  // The same in pages of its own, which a transport that can send it as it
  // lies sends without a copy.
  static Reply raw_json_mapped(std::unique_ptr<mapped_text::Text> text) {
    return Reply(Mapped{std::shared_ptr<const mapped_text::Text>(std::move(text))});
  }

  bool ok() const { return v_.index() != 2; }
  bool is_raw() const { return v_.index() == 1 || v_.index() == 3 || v_.index() == 4; }
  bool is_pieces() const { return v_.index() == 3; }
  bool is_mapped() const { return v_.index() == 4; }

  // The value; a raw reply is read back into a value on first use.
  Json& value() {
    assert(ok());
    if (is_pieces()) v_.emplace<1>(Raw{joined()});
    if (is_mapped()) v_.emplace<1>(Raw{std::string(std::get<4>(v_).text->view())});
    if (is_raw()) v_.emplace<0>(Json::parse(std::get<1>(v_).text));
    return std::get<0>(v_);
  }
  // The reply as compact JSON text, handed over: the buffer the transport sends.
  // Throws Json::type_error when a text in the value is not UTF-8.
  std::string take_text() {
    assert(ok());
    if (is_pieces()) return joined();
    if (is_mapped()) return std::string(std::get<4>(v_).text->view());
    if (is_raw()) return std::move(std::get<1>(v_).text);
    return std::get<0>(v_).dump();
  }
  // The pieces of a reply written in pieces, handed over.
  std::vector<std::string> take_pieces() {
    assert(is_pieces());
    return std::move(std::get<3>(v_).parts);
  }
  // The text of a reply in pages of its own, handed over.
  std::shared_ptr<const mapped_text::Text> take_mapped() {
    assert(is_mapped());
    return std::move(std::get<4>(v_).text);
  }
  const std::string& message() const {
    assert(!ok());
    return std::get<2>(v_).text;
  }

 private:
  struct Raw {
    std::string text;
  };
  struct Msg {
    std::string text;
  };
  struct Pieces {
    std::vector<std::string> parts;
  };
  struct Mapped {
    std::shared_ptr<const mapped_text::Text> text;
  };
  explicit Reply(Raw r) : v_(std::in_place_index<1>, std::move(r)) {}
  explicit Reply(Msg m) : v_(std::in_place_index<2>, std::move(m)) {}
  explicit Reply(Pieces p) : v_(std::in_place_index<3>, std::move(p)) {}
  explicit Reply(Mapped m) : v_(std::in_place_index<4>, std::move(m)) {}
  // The pieces joined into one text, each freed once copied.
  std::string joined() {
    auto& parts = std::get<3>(v_).parts;
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::string text;
    text.reserve(total);
    for (auto& p : parts) {
      text.append(p);
      std::string().swap(p);
    }
    parts.clear();
    return text;
  }
  std::variant<Json, Raw, Msg, Pieces, Mapped> v_;
};

// A catalog command's failure: logged as a warning under "Korvel" and
// returned as the rejection, both with the same text.
Reply fail_logged(const std::string& message);

}  // namespace commands
