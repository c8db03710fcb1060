// Checkpoints of the catalog's write-ahead log beside the writer that adds
// files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/sql.hpp"

namespace db {

// Checkpoints of the write-ahead log on a thread and a connection of their
// own, asked for by a writer's commits: the writer goes on with its next
// batch while the pages of the last are copied into the catalog file. A
// PASSIVE checkpoint neither waits for the writer nor holds it up, and once
// it has copied every frame the writer starts the log from its beginning
// again. The last checkpoint runs when the checkpointer is dropped.
class WalCheckpointer {
 public:
  WalCheckpointer();
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Installs the checkpointer on the writer's connection for one
  // transaction in place of its automatic checkpoints, which `uninstall`
  // gives back as they were. A connection that checkpoints nothing by
  // itself is left so. False when nothing was installed.
  bool install(Connection& conn);
  void uninstall(Connection& conn);

 private:
  static int on_commit(void* self, sqlite3* conn, const char* db_name, int frames);
  void request();
  void run();
  void checkpoint(std::optional<Connection>& conn, const std::string& path);

  std::optional<int64_t> threshold_;  // the writer's own automatic threshold, in frames
  std::mutex checkpointing_;          // held by the checkpoint under way
  std::mutex mu_;
  std::condition_variable cv_;
  std::string path_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace db
