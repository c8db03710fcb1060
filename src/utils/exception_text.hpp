// The message of a caught exception, for the libraries that throw (faiss).
#pragma once

#include <exception>
#include <string>

namespace utils {

inline std::string exception_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace utils
