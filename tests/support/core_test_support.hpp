// Calls the dispatcher the way a transport does and waits for the answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "main/dispatcher.hpp"
#include "platform/app.hpp"

struct Answer {
  bool ok = false;
  std::string payload;  // the reply, or the rejection, as JSON text
  Json value() const { return Json::parse(payload); }
};

class PendingCall {
 public:
  PendingCall() : s_(std::make_shared<State>()) {}
  platform::ReplyHandle handle() {
    auto s = s_;
    return platform::ReplyHandle([s](bool ok, const std::string& payload) {
      std::lock_guard lock(s->mu);
      s->answer = Answer{ok, payload};
      ++s->count;
      s->cv.notify_all();
    });
  }
  std::optional<Answer> wait(std::chrono::seconds d = std::chrono::seconds(30)) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, d, [&] { return s_->answer.has_value(); });
    return s_->answer;
  }
  bool answered_now() {
    std::lock_guard lock(s_->mu);
    return s_->answer.has_value();
  }
  int count() {
    std::lock_guard lock(s_->mu);
    return s_->count;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
    int count = 0;
  };
  std::shared_ptr<State> s_;
};

// Dispatches `name` with `args`; none when the name matched no command.
inline std::optional<Answer> call(const std::string& name, const Json& args, bool raw = false) {
  PendingCall pending;
  platform::CommandCall c;
  c.name = name;
  c.args = args;
  c.raw_body = raw;
  c.reply = pending.handle();
  if (!command_dispatcher(c)) return std::nullopt;
  return pending.wait();
}
