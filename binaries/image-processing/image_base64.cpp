// image_base64 --image <file.dng>
//
// Develops a DNG file into a displayable JPEG and prints it on one line as
// b'<base64>' (the form of a printed bytes literal). Failures print one
// line beginning with "Error".
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <libraw/libraw.h>

#include "image_helpers/codec.hpp"

namespace {

int fail(const std::string& message) {
  std::printf("Error: %s\n", message.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--image") != 0) return fail("usage: image_base64 --image <file>");
  auto raw = std::make_unique<LibRaw>(0);
  int rc = raw->open_file(argv[2]);
  if (rc != LIBRAW_SUCCESS) return fail(std::string("cannot open ") + argv[2] + ": " + libraw_strerror(rc));
  raw->imgdata.params.output_bps = 8;
  raw->imgdata.params.use_camera_wb = 1;
  raw->imgdata.params.user_qual = 0;  // bilinear: fast enough for viewing
  if ((rc = raw->unpack()) != LIBRAW_SUCCESS) return fail(std::string("cannot unpack: ") + libraw_strerror(rc));
  if ((rc = raw->dcraw_process()) != LIBRAW_SUCCESS) {
    return fail(std::string("cannot develop: ") + libraw_strerror(rc));
  }
  int err = 0;
  libraw_processed_image_t* mem = raw->dcraw_make_mem_image(&err);
  if (!mem) return fail(std::string("cannot make the image: ") + libraw_strerror(err));
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> guard(mem, LibRaw::dcraw_clear_mem);
  if (mem->type != LIBRAW_IMAGE_BITMAP || mem->colors != 3 || mem->bits != 8) {
    return fail("unexpected developed image layout");
  }
  image_helpers::RgbImage rgb;
  rgb.width = mem->width;
  rgb.height = mem->height;
  rgb.pixels.assign(mem->data, mem->data + size_t(mem->width) * mem->height * 3);
  auto jpeg = image_helpers::encode_jpeg(rgb, 90);
  if (!jpeg) return fail(jpeg.error().display);
  const std::string text = image_helpers::base64_encode(*jpeg);
  std::fwrite("b'", 1, 2, stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fwrite("'\n", 1, 2, stdout);
  std::fflush(stdout);
  return 0;
}
