// libcurl for the commands module, opened when the first download starts.
// Only the model download uses it, yet linking it would bring its TLS,
// Kerberos, LDAP and SSH libraries (a third of the module's load) into
// every start. These entries take the place of libcurl's own in the
// module and forward to the real library, opened on first use; when it
// cannot be opened, a download fails with the loader's reason.
// (curl.h must not turn these names into its type-checking macros.)
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "base/curl_library.hpp"

namespace {

const base::CurlLibrary& curl() { return base::curl_library(); }

bool usable() { return curl().why.empty(); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return usable() ? curl().global_init(flags) : CURLE_FAILED_INIT; }

// Without the library no handle is made, so no other entry is reached.
CURL* curl_easy_init() { return usable() ? curl().easy_init() : nullptr; }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // The argument's type follows from the option's number, as in curl.h.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    rc = curl().easy_setopt(handle, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().easy_perform(handle); }

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every kind of information is written through a pointer
  va_end(ap);
  return curl().easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL* handle) { curl().easy_cleanup(handle); }

const char* curl_easy_strerror(CURLcode code) {
  if (!usable()) return curl().why.c_str();
  return curl().easy_strerror(code);
}

}  // extern "C"
