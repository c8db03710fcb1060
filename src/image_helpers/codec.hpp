// The codec layer in one include: decoding (decode.hpp), pixel work
// (pixels.hpp), encoding (encode.hpp) and base64 text (utils/base64.hpp).
#pragma once

#include "image_helpers/decode.hpp"
#include "image_helpers/encode.hpp"
#include "image_helpers/pixels.hpp"
#include "utils/base64.hpp"

namespace image_helpers {
using utils::base64_encode;
}  // namespace image_helpers
