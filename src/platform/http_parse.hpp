// Reading a request's head: the request line, the header fields, the body's
// length and whether the connection is kept; the texts of status codes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_server.hpp"

namespace platform::http::detail {

const char* reason(int status);
std::string lower(std::string s);
std::string trim(std::string_view s);
std::string percent_decode(std::string_view s, bool plus_is_space = true);

// Why a head cannot be read (the status to answer); 0 when it can.
int parse_head(std::string_view head, Request& req, size_t& content_length, bool& keep_alive);

}  // namespace platform::http::detail
