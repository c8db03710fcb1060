#include "export_test_support.hpp"

#include <gtest/gtest.h>
#include <jxl/decode.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "image_helpers/codec.hpp"
#include "support/catalog_environment.hpp"
#include "support/test_support.hpp"
#include "main/app_handle.hpp"
#include "semantic_search/vector_index.hpp"

namespace export_testing {

namespace {

const auto* const catalog =
    testing_support::add_catalog_environment("korvel-export-catalog", [](const testing_support::TempDir& dir) {
      korvel::set_app_handle(platform::make_detached_app(dir.path() / "data", dir.path() / "res"));
    });

int64_t insert(const std::string& sql, const std::vector<db::Value>& binds) {
  db::Query q(sql);
  for (const auto& b : binds) q.bind(b);
  auto r = db::get_write_pool().fetch_one(q);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display);
  return r.ok() ? *r->i64_at(0) : -1;
}

Decoded decode_jxl(const fs::path& file) {
  Decoded out;
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> dec(JxlDecoderCreate(nullptr), JxlDecoderDestroy);
  JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size());
  JxlDecoderCloseInput(dec.get());
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  for (;;) {
    const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return {};
      out.width = info.xsize;
      out.height = info.ysize;
      out.channels = 3;
    } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      size_t size = 0;
      JxlDecoderImageOutBufferSize(dec.get(), &format, &size);
      out.pixels.resize(size);
      JxlDecoderSetImageOutBuffer(dec.get(), &format, out.pixels.data(), size);
    } else if (st == JXL_DEC_FULL_IMAGE) {
      continue;
    } else if (st == JXL_DEC_SUCCESS) {
      return out;
    } else {
      return {};
    }
  }
}

}  // namespace

image_helpers::ExportSettings settings(const Json& patch) {
  auto s = image_helpers::read_export_settings(form(patch));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display);
  return s.ok() ? *s : image_helpers::ExportSettings{};
}

db::Image image_of(const fs::path& p, int64_t id) {
  db::Image img;
  img.id = id;
  img.image_path = p.string();
  img.parent_path = p.parent_path().string();
  img.original_file_name = p.filename().string();
  img.capture_time = "2024:01:15 10:20:30";
  return img;
}

std::vector<image_helpers::ExportError> run(const std::vector<db::Image>& images, const Json& patch) {
  return image_helpers::export_images(images, settings(patch));
}

int64_t add_image(const fs::path& image_path, const std::string& capture_time) {
  const std::string parent = image_path.parent_path().string();
  insert(
      "insert into folder (name, path) values (?, ?) on conflict (path) do update set name = excluded.name "
      "returning id",
      {db::Value(image_path.parent_path().filename().string()), db::Value(parent)});
  const int64_t folder = insert("select id from folder where path = ?", {db::Value(parent)});
  const std::string name = image_path.filename().string();
  const std::string ext = image_path.extension().string().empty() ? "" : image_path.extension().string().substr(1);
  const int64_t file = insert(
      "insert into library_file (original_file_name, base_name, extension, file_created_time, image_path, "
      "source_image_path, folder_id) values (?, ?, ?, '2024-01-15T10:20:30.000Z', ?, ?, ?) returning id",
      {db::Value(name), db::Value(image_path.stem().string()), db::Value(ext), db::Value(image_path.string()),
       db::Value(image_path.string()), db::Value(folder)});
  return insert("insert into image (library_file_id, capture_time) values (?, ?) returning id",
                {db::Value(file), db::Value(capture_time)});
}

Decoded decode(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  if (ext == ".jxl") return decode_jxl(file);
  const auto format = image_helpers::format_from_extension(file);
  if (!format) return {};
  auto img = image_helpers::decode_file(file, *format);
  if (!img.ok()) return {};
  Decoded out;
  out.width = img->width;
  out.height = img->height;
  const bool alpha = img->channels == 2 || img->channels == 4;
  out.channels = alpha ? 4 : 3;
  out.pixels = alpha ? image_helpers::to_rgba8(*img).pixels : image_helpers::to_rgb8(*img).pixels;
  return out;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace export_testing
