/*
 * Fills a table of libcurl function pointers at run time and reports failure through `why`, so a
 * caller checks that this string is empty before calling through the table.
 */
#include "base/curl_library.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace base {

CurlLibrary open_curl_library(const char* soname) {
  CurlLibrary c;
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    c.why = e ? e : std::string(soname) + " cannot be opened";
    return c;
  }
  auto get = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(lib, name));
    // Only the first missing entry sets the reason; the lookups go on, so a table with a reason
    // may still be partly filled.
    if (!entry && c.why.empty()) c.why = std::string(soname) + " has no " + name;
  };
  get(c.global_init, "curl_global_init");
  get(c.easy_init, "curl_easy_init");
  get(c.easy_setopt, "curl_easy_setopt");
  get(c.easy_perform, "curl_easy_perform");
  get(c.easy_getinfo, "curl_easy_getinfo");
  get(c.easy_cleanup, "curl_easy_cleanup");
  get(c.easy_strerror, "curl_easy_strerror");
  return c;
}

const CurlLibrary& curl_library() {
  static const CurlLibrary* c = new CurlLibrary(open_curl_library("libcurl.so.4"));  // used until the process ends
  return *c;
}

}  // namespace base
