// libcurl, opened with dlopen on first use rather than linked: the
// executable and the commands module then do not map it, its TLS and the
// libraries under it at every start for the few transfers a run makes.
#pragma once

#include <curl/curl.h>

#include <string>

namespace base {

struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  // Empty when the library and all its entries above were found; else the
  // loader's reason ("libcurl.so.4 has no curl_easy_init", ...).
  std::string why;
};

// The library `soname` (opened anew, kept open until the process ends).
CurlLibrary open_curl_library(const char* soname);

// libcurl.so.4, opened on the first call, one for the whole process.
const CurlLibrary& curl_library();

}  // namespace base
