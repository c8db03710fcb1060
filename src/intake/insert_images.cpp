#include "intake/insert.hpp"

#include "db/db.hpp"
#include "intake/metadata_readers.hpp"

namespace intake {

using db::Batch;
using db::FileRows;
using db::ImageIdPath;
using db::Pool;
using db::SqlError;
using db::WalCheckpointer;
using db::Written;
using utils::Error;

utils::Result<std::vector<db::ImageIdPath>> insert_images(const std::vector<fs_helpers::LibraryFile>& files,
                                                          const InsertOptions& options) {
  std::vector<ImageIdPath> out;
  if (files.empty()) return out;
  Pool read = db::get_read_pool();
  Pool write = db::get_write_pool(std::nullopt);

  // Which files the catalog holds already: those cost a lookup and no read.
  enum class Kind { New, Known, Broken };
  struct Entry {
    Kind kind = Kind::New;
    int64_t id = 0;
    std::optional<Error> error;
    std::size_t slot = 0;
  };
  std::vector<Entry> entries(files.size());
  std::vector<const fs_helpers::LibraryFile*> to_read;
  {
    auto conn = read.acquire();
    for (std::size_t i = 0; i < files.size(); ++i) {
      // A failed lookup counts as a new file; the writer looks again.
      if (conn.ok()) {
        auto found = db::catalog_image_id(**conn, files[i].image_path);
        if (!found.ok()) {
          if (found.error().debug == SqlError::row_not_found().debug) {
            entries[i].kind = Kind::Broken;
            entries[i].error = found.error();
            continue;
          }
        } else if (*found) {
          entries[i].kind = Kind::Known;
          entries[i].id = **found;
          continue;
        }
      }
      entries[i].slot = to_read.size();
      to_read.push_back(&files[i]);
    }
  }

  std::optional<MetadataReaders> readers;
  if (!to_read.empty()) readers.emplace(to_read, reader_count(options.reader_threads, to_read.size()));

  std::optional<WalCheckpointer> checkpointer;
  if (options.checkpoint_aside) checkpointer.emplace();
  Batch batch(write, options, checkpointer ? &*checkpointer : nullptr);
  // The write connection gets its page cache back however the call ends,
  // once the batch has let go of it.
  struct CacheBack {
    Batch& batch;
    ~CacheBack() {
      batch.rollback();
      batch.restore_cache();
    }
  } cache_back{batch};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs_helpers::LibraryFile& file = files[i];
    Entry& e = entries[i];
    if (e.kind == Kind::Known) {
      out.emplace_back(e.id, file.image_path);
      continue;
    }
    if (e.kind == Kind::Broken) {
      auto committed = batch.commit();
      if (!committed.ok()) return committed.error();
      return *e.error;
    }

    // No transaction waits long on a file read: a batch whose time is up
    // while the next file is still being read is committed first.
    if (batch.open() && !readers->wait(e.slot, batch.deadline())) {
      auto committed = batch.commit();
      if (!committed.ok()) return committed.error();
    }
    FileRows rows = readers->take(e.slot);
    Written w = db::write_file(batch, file, rows, options.follow_source);
    switch (w.kind) {
      case Written::Kind::Found: out.emplace_back(w.id, file.image_path); continue;
      case Written::Kind::Skipped: continue;
      case Written::Kind::Lost: return *w.error;
      case Written::Kind::Failed: {
        auto committed = batch.commit();
        if (!committed.ok()) return committed.error();
        return *w.error;
      }
      case Written::Kind::Added: break;
    }
    out.emplace_back(w.id, file.image_path);
    if (batch.count_file()) {
      auto committed = batch.commit();
      if (!committed.ok()) return committed.error();
    }
  }
  auto committed = batch.commit();
  if (!committed.ok()) return committed.error();
  return out;
}

}  // namespace intake
