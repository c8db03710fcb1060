// Recognition of image and raw files by the extension of their name.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "image_helpers/image_helpers.hpp"

namespace image_helpers {
namespace {

constexpr std::array<std::string_view, 5> kImageExt3 = {"jpg", "png", "bmp", "gif", "ico"};
constexpr std::array<std::string_view, 6> kImageExt4 = {"tiff", "jpeg", "webp", "avif", "heic", "heif"};
constexpr std::array<std::string_view, 25> kRawExt = {"raf", "cr2", "mrw", "arw", "srf", "sr2", "mef", "orf", "srw",
                                                      "erf", "kdc", "dcs", "rw2", "dcr", "dng", "pef", "crw", "raw",
                                                      "iiq", "3rf", "3fr", "nrw", "nef", "mos", "ari"};

// The extension of the last component without its point, ASCII-lower-cased;
// none for ".hidden", "..", or a path without a last component. "photo."
// gives the empty extension.
std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();  // ".jpg", "." or ""
  if (ext.empty()) return std::nullopt;
  std::string out = ext.substr(1);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view ext) {
  for (std::string_view e : list) {
    if (e == ext) return true;
  }
  return false;
}

}  // namespace

bool is_raw_image(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  if (!ext || ext->size() != 3) return false;
  return in_list(kRawExt, *ext);
}

bool is_image_file(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  if (!ext) return false;
  if (ext->size() == 3 && in_list(kImageExt3, *ext)) return true;
  if (ext->size() == 4 && in_list(kImageExt4, *ext)) return true;
  return is_raw_image(path);
}

}  // namespace image_helpers
