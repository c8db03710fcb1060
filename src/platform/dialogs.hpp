// Native dialogs that the page asks for through the "dialog" plug-in. The
// desktop window shows them as GTK dialogs; without a window (the loopback
// server) they are answered from a queue that the server's test hook fills.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace platform::dialogs {

struct Request {
  std::string kind;  // "open", "save", "message", "ask", "confirm"
  std::string title;
  std::string message;
  std::string level;  // "info", "warning", "error"
  std::string ok_label;
  std::string cancel_label;
  bool directory = false;
  bool multiple = false;
  std::string default_path;
};

// Shows one dialog and waits for the answer: for "open" and "save" the
// chosen path (a list of paths for `multiple`) or null when cancelled; for
// "ask" and "confirm" true or false; for "message" true.
using Presenter = std::function<utils::Result<Json>(const Request&)>;

// Set by the running transport; without one, dialogs answer from the queue.
void set_presenter(Presenter presenter);
utils::Result<Json> present(const Request& request);

// The queue of answers for windowless runs. An answer that does not fit the
// dialog (a text for a question) refuses the call; an empty queue answers
// as a cancelled dialog. It holds at most kMaxQueuedAnswers: false when
// full (the answer is not queued).
inline constexpr size_t kMaxQueuedAnswers = 64;
bool queue_answer(Json answer);
utils::Result<Json> answer_from_queue(const Request& request);
// The dialogs asked for in a windowless run, oldest first: the latest
// kMaxAsked of them.
inline constexpr size_t kMaxAsked = 256;
Json asked();

}  // namespace platform::dialogs
