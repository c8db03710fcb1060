// A lean HTTP/1.1 client for `korvel --serve`: one kept-alive connection,
// each reply's body read straight into a buffer of its announced size, so
// that timing a large reply measures the server and not the client's
// buffer growth.
#pragma once

#include <string>
#include <string_view>

namespace bench {

class LoopbackClient {
 public:
  LoopbackClient(int port, std::string token) : port_(port), token_(std::move(token)) {}
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // POST /ipc/<command> with the JSON arguments; the body of a 200 answer,
  // or the empty text on any other answer or a transport failure.
  std::string call(const std::string& command, const std::string& json_args);
  // The same, read into a buffer of the client's own that the next call
  // reuses (as a client that reads into a buffer it keeps): the view is
  // valid until then. Large replies then cost no fresh pages on this side.
  std::string_view call_view(const std::string& command, const std::string& json_args);

 private:
  bool connect_once();
  void call_into(const std::string& command, const std::string& json_args, std::string& body);
  bool exchange(const std::string& request, std::string& body);
  void drop();

  int port_;
  std::string token_;
  int fd_ = -1;
  std::string pending_;  // bytes read past the end of the last reply
  std::string kept_;     // the body of call_view
};

}  // namespace bench
