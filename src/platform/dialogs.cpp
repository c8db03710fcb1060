/*
 * Answers a dialog request through the presenter that is set or, without one, from a queue of
 * prepared answers. One mutex guards the presenter, the queue and the record of what was asked.
 * The queue path records the request first, then takes the front answer and checks its type
 * against the kind of dialog.
 */
#include "platform/dialogs.hpp"

#include <deque>
#include <mutex>

namespace platform::dialogs {

namespace {

std::mutex mu;
Presenter current;
std::deque<Json> answers;
Json seen = Json::array();

Json cancelled(const Request& r) {
  if (r.kind == "open" || r.kind == "save") return Json();
  if (r.kind == "message") return Json(true);
  return Json(false);
}

}  // namespace

void set_presenter(Presenter presenter) {
  std::lock_guard lock(mu);
  current = std::move(presenter);
}

utils::Result<Json> present(const Request& request) {
  Presenter p;
  {
    std::lock_guard lock(mu);
    // Copied so that the presenter runs without the lock: a dialog waiting for its user then
    // blocks none of the other functions here.
    p = current;
  }
  if (p) return p(request);
  return answer_from_queue(request);
}

bool queue_answer(Json answer) {
  std::lock_guard lock(mu);
  if (answers.size() >= kMaxQueuedAnswers) return false;
  answers.push_back(std::move(answer));
  return true;
}

utils::Result<Json> answer_from_queue(const Request& r) {
  Json answer;
  {
    std::lock_guard lock(mu);
    if (seen.size() >= kMaxAsked) seen.erase(seen.begin());
    seen.push_back(Json{{"kind", r.kind}, {"title", r.title}, {"message", r.message}, {"directory", r.directory}});
    if (answers.empty()) return cancelled(r);
    answer = std::move(answers.front());
    answers.pop_front();
  }
  if (answer.is_null()) return cancelled(r);
  bool fits = false;
  if (r.kind == "open" || r.kind == "save") fits = answer.is_string() || (r.multiple && answer.is_array());
  else fits = answer.is_boolean();
  if (!fits)
    return utils::Error::text("the queued dialog answer " + answer.dump() + " does not fit a " + r.kind + " dialog");
  // With `multiple`, a single text becomes a list of one: "/a" is answered as ["/a"].
  if (r.multiple && answer.is_string()) return Json::array({answer});
  return answer;
}

Json asked() {
  std::lock_guard lock(mu);
  return seen;
}

}  // namespace platform::dialogs
