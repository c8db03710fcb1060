// The libheif objects of one decode, released together whichever way the
// decode ends.
#pragma once

#include <libheif/heif.h>

namespace image_helpers::detail {

struct HeifHandles {
  heif_context* ctx;
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  explicit HeifHandles(heif_context* c) : ctx(c) {}
  HeifHandles(const HeifHandles&) = delete;
  HeifHandles& operator=(const HeifHandles&) = delete;
  ~HeifHandles() {
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
  }
};

}  // namespace image_helpers::detail
