/*
 * Turns an errno value into an Error: one text serves display, and a second, struct-like text
 * carries the kind name that a fixed table gives for the number.
 */
#include "utils/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace utils {

namespace {

// An errno value without a case of its own still yields a name, so the debug text always has a
// kind.
const char* error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EBUSY: return "ResourceBusy";
    case EXDEV: return "CrossesDevices";
    case ETIMEDOUT: return "TimedOut";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace

Error os_error(int err) {
  // Copied into a string at once, because a later strerror call may overwrite the buffer it
  // returns.
  std::string msg = std::strerror(err);
  std::string display = msg + " (os error " + std::to_string(err) + ")";
  std::string debug = "Os { code: " + std::to_string(err) + ", kind: " + error_kind(err) +
                      ", message: " + debug_quoted(msg) + " }";
  return Error::with_debug(std::move(display), std::move(debug));
}

}  // namespace utils
