// `korvel --serve` started once for a benchmark, and children timed beside it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <httplib.h>

namespace bench {

// The real binary on the given data home (its catalog folder is
// `<xdg_data_home>/in.dravel.korvel`), answering over its loopback address.
class KorvelServer {
 public:
  KorvelServer(const std::string& binary, const std::string& xdg_data_home);
  ~KorvelServer();
  bool ok() const { return port_ > 0; }
  // POST /ipc/<command> on one kept-alive connection; the body of the answer
  // (`{"ok":...}` or `{"err":...}`), or the empty text on a transport failure.
  std::string call(const std::string& command, const std::string& json_args);
  // The server's peak resident memory (VmHWM) in MiB.
  double peak_rss_mib() const;
  pid_t pid() const { return pid_; }
  // For clients of their own (calls from several threads at once).
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  httplib::Client* client_ = nullptr;
};

// Runs `argv` to its end with `input` on its standard input and its output
// thrown away; its exit status, or -1.
int run_with_input(const std::vector<std::string>& argv, const std::string& input);
// The largest peak resident memory of the children waited for so far, MiB.
double children_peak_rss_mib();

// The peak resident memory (VmHWM) of a running process, MiB; 0 when gone.
double peak_rss_mib(pid_t pid);

}  // namespace bench
