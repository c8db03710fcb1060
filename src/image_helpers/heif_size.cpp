#include "image_helpers/heif_size.hpp"

#include <libheif/heif.h>

#include "image_helpers/heif_handles.hpp"

namespace image_helpers {

std::optional<std::pair<uint32_t, uint32_t>> heif_displayed_size(const std::string& path) {
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return std::nullopt;
  detail::HeifHandles g(ctx);
  // Only the boxes are read; nothing is decoded.
  if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code != heif_error_Ok) return std::nullopt;
  if (heif_context_get_primary_image_handle(ctx, &g.handle).code != heif_error_Ok) return std::nullopt;
  // libheif gives the size with the transformations (irot, imir, clap)
  // applied, as its decoder draws the picture.
  const int w = heif_image_handle_get_width(g.handle), h = heif_image_handle_get_height(g.handle);
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

}  // namespace image_helpers
