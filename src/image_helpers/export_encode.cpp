// Encoders of the export formats: JPEG and PNG through the codec layer,
// TIFF (libtiff), WebP (libwebp), AVIF and HEIC/HEIF (libheif) and JPEG XL
// (libjxl). Each encodes into memory.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "image_helpers/export_internal.hpp"

namespace image_helpers::export_detail {

using utils::Error;
using utils::Result;

namespace {

// Turns 8-bit pixels into the bytes of a finished image file, held in memory. encode() chooses the
// encoder by format; the pixels are passed by value and moved along, so an encoder may change
// their channel count and free their buffer as soon as its library no longer reads it. The TIFF,
// WebP, libheif and JPEG XL encoders report failure as an error text that begins with the format's
// name. Library handles, output buffers and error texts belong to one call, so calls share no
// state here.
int clamp_quality(int q) { return std::clamp(q, 1, 100); }

// Tells whether the alpha channel can be dropped without losing anything. It stops at the first
// alpha byte that is not 255, so a fully opaque image is the slow case; pixels without a fourth
// channel count as opaque.
bool opaque(const Pixels& p) {
  if (p.channels != 4) return true;
  for (size_t i = 3; i < p.data.size(); i += 4)
    if (p.data[i] != 255) return false;
  return true;
}

// Drops the alpha channel in place (or adds an opaque one, in a new buffer
// that replaces the old): the pixels are held once, as the encoders read
// them.
void set_channels(Pixels& p, uint8_t channels) {
  // The code below knows two cases, 4 to 3 and 3 to 4, so the pixels must come with 3 or 4
  // channels and the target must be the other of the two.
  if (p.channels == channels) return;
  const size_t n = size_t(p.width) * p.height;
  if (channels == 3) {
    // Each pixel moves to a place at or before its own: in place, in order.
    uint8_t* d = p.data.data();
    for (size_t i = 0; i < n; ++i) {
      // Pixel 1, for example, moves from bytes 4-6 to bytes 3-5. The colour values are kept as
      // they are, not blended with a background, so transparent areas show whatever colour was
      // stored under them.
      d[i * 3] = d[i * 4];
      d[i * 3 + 1] = d[i * 4 + 1];
      d[i * 3 + 2] = d[i * 4 + 2];
    }
    p.data.resize(n * 3);
    // resize() alone keeps the old capacity, a quarter of which is now unused.
    p.data.shrink_to_fit();
  } else {
    // Old and new buffers exist together until the move below, so this direction needs about 7
    // bytes a pixel for a moment.
    std::vector<uint8_t> out(n * 4);
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(&out[i * 4], &p.data[i * 3], 3);
      out[i * 4 + 3] = 255;
    }
    p.data = std::move(out);
  }
  p.channels = channels;
}

// Gives a buffer's memory back at once.
void release(Pixels& p) { std::vector<uint8_t>().swap(p.data); }

// ---- TIFF: written through libtiff's client interface into memory.

struct MemFile {
  std::vector<uint8_t> bytes;
  // May lie beyond the end of bytes after a seek: a read there gives nothing, a write fills the
  // gap with zeros.
  uint64_t pos = 0;
  // The first message libtiff reported; empty means that no error was reported.
  std::string error;
};

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  if (f->pos >= f->bytes.size()) return 0;
  // Cut to what is left, so a read near the end returns fewer bytes than asked for.
  const size_t n = std::min<uint64_t>(uint64_t(size), f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, n);
  f->pos += n;
  return tsize_t(n);
}
tsize_t mem_write(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  // Grows the file just as far as this write reaches. With 100 bytes held, 10 bytes at position 98
  // make it 108, while 4 bytes at position 4 overwrite in place, which is how libtiff patches
  // offsets it could not know earlier.
  if (f->pos + uint64_t(size) > f->bytes.size()) f->bytes.resize(size_t(f->pos + size));
  std::memcpy(f->bytes.data() + f->pos, buf, size_t(size));
  f->pos += uint64_t(size);
  return size;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->bytes.size();
  // toff_t is unsigned, so a backward seek arrives as a huge number; the signed view is needed to
  // recognise it.
  const int64_t signed_off = int64_t(off);
  // Refuses a move to before the start. With a base of 100, an offset of -200 fails, while -4
  // passes and the unsigned sum below wraps round to 96.
  if (whence != SEEK_SET && signed_off < 0 && uint64_t(-signed_off) > base) return toff_t(-1);
  f->pos = base + off;
  return f->pos;
}
// Nothing to close: encode_tiff owns the MemFile and still reads it after TIFFClose.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
// Returning 0 says that the file cannot be mapped, so libtiff goes through the read and write
// functions.
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  // Keeps the first message, so that errors following from it do not hide the cause.
  if (f->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = (module && *module) ? std::string(module) + ": " + buf : buf;
  }
  // A non-zero result tells libtiff that the message is dealt with, so its global handler is not
  // called as well.
  return 1;
}
// Drops warnings, and by returning 1 keeps them from the global handler too.
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<std::vector<uint8_t>> encode_tiff(Pixels p, const std::vector<uint8_t>& icc) {
  if (opaque(p)) set_channels(p, 3);
  MemFile file;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  // The handlers are set for this one file, with its MemFile as user data, so exports running in
  // parallel do not mix their messages.
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning, &file);
  TIFF* tif = TIFFClientOpenExt("export", "w", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, opts);
  // libtiff has taken over the handlers when opening, so the options can go whether or not that
  // succeeded.
  TIFFOpenOptionsFree(opts);
  auto fail = [&](const char* what) {
    // libtiff's own message is preferred; the given text is used when there is none.
    return Error::text(std::string("TIFF: ") + (file.error.empty() ? what : file.error.c_str()));
  };
  if (!tif) return fail("cannot start the file");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(p.channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
  // Must come before the predictor: libtiff knows that tag only once a compression scheme using it
  // has been chosen.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
  TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
  if (!icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
  if (p.channels == 4) {
    // The colours are not multiplied by alpha, and readers must be told so to blend them
    // correctly.
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  }
  const size_t row = size_t(p.width) * p.channels;
  // Aims at strips of about 64 KiB. At 1000 RGB pixels a row takes 3000 bytes, giving 65536 / 3000
  // = 21 rows; at 30000 pixels the division gives 0 and is raised to one row.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, uint32_t(std::max<size_t>(1, 65536 / row))));
  std::vector<uint8_t> line(row);
  for (uint32_t y = 0; y < p.height; ++y) {
    // libtiff's horizontal differencing works inside the buffer it is given, so it gets a scratch
    // row and the pixels stay as they were.
    std::memcpy(line.data(), p.data.data() + row * y, row);
    if (TIFFWriteScanline(tif, line.data(), y, 0) < 0) {
      TIFFClose(tif);
      return fail("cannot write the image data");
    }
  }
  // Closing writes out the last strip and the directory, so file.bytes is not complete before
  // this.
  TIFFClose(tif);
  // TIFFClose returns nothing, so a failure during it shows up only as a recorded message.
  if (!file.error.empty()) return fail("");
  return std::move(file.bytes);
}

// ---- WebP.

// The encoded file with the profile in an ICCP chunk (and the extended
// header that announces it).
Result<std::vector<uint8_t>> with_webp_profile(const std::vector<uint8_t>& bitstream, const std::vector<uint8_t>& icc) {
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxNew(), WebPMuxDelete);
  if (!mux) return Error::text("WebP: out of memory");
  const WebPData image{bitstream.data(), bitstream.size()};
  const WebPData profile{icc.data(), icc.size()};
  // The 1 makes the mux copy its input, so it does not depend on the vectors behind image and
  // profile.
  if (WebPMuxSetImage(mux.get(), &image, 1) != WEBP_MUX_OK ||
      WebPMuxSetChunk(mux.get(), "ICCP", &profile, 1) != WEBP_MUX_OK)
    return Error::text("WebP: cannot add the colour profile");
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) return Error::text("WebP: cannot add the colour profile");
  // The assembled file is in libwebp's memory; it is copied out so that WebPDataClear can free it.
  std::vector<uint8_t> bytes(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return bytes;
}

Result<std::vector<uint8_t>> encode_webp(Pixels p, int quality, const std::vector<uint8_t>& icc) {
  // Real transparency is kept; an alpha channel that is 255 throughout is dropped.
  if (opaque(p)) set_channels(p, 3);
  if (p.width > WEBP_MAX_DIMENSION || p.height > WEBP_MAX_DIMENSION)
    return Error::text("WebP: the image is larger than 16383 pixels on a side");
  uint8_t* out = nullptr;
  const int stride = int(p.width * p.channels);
  const float q = float(clamp_quality(quality));
  const size_t size = p.channels == 4 ? WebPEncodeRGBA(p.data.data(), int(p.width), int(p.height), stride, q, &out)
                                      : WebPEncodeRGB(p.data.data(), int(p.width), int(p.height), stride, q, &out);
  // The result is in libwebp's own buffer by now, so the pixels go before it is copied.
  release(p);
  // libwebp reports failure as a size of 0.
  if (size == 0 || !out) {
    if (out) WebPFree(out);
    return Error::text("WebP: encoding failed");
  }
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  if (!icc.empty()) return with_webp_profile(bytes, icc);
  return bytes;
}

// ---- AVIF, HEIC and HEIF through libheif's encoders.

heif_error write_to_vector(heif_context*, const void* data, size_t size, void* userdata) {
  auto* v = static_cast<std::vector<uint8_t>*>(userdata);
  const auto* b = static_cast<const uint8_t*>(data);
  // Appends, so output delivered in several pieces would still be joined in order.
  v->insert(v->end(), b, b + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

Result<std::vector<uint8_t>> encode_heif(Pixels p, heif_compression_format compression, int quality,
                                         const std::vector<uint8_t>& icc) {
  // AVIF is written without alpha, whatever the pixels hold, and then the scan in opaque() is
  // skipped; HEIC and HEIF keep real transparency.
  if (compression == heif_compression_AV1 || opaque(p)) set_channels(p, 3);
  const char* label = compression == heif_compression_AV1 ? "AVIF: " : "HEIF: ";
  auto fail = [label](const heif_error& e) { return Error::text(std::string(label) + e.message); };
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return Error::text(std::string(label) + "out of memory");
  // Frees on every return path whatever has been created so far, with the context last, after the
  // objects obtained for it.
  struct Guard {
    heif_context* ctx;
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    heif_image_handle* handle = nullptr;
    ~Guard() {
      if (handle) heif_image_handle_release(handle);
      if (image) heif_image_release(image);
      if (encoder) heif_encoder_release(encoder);
      heif_context_free(ctx);
    }
  } g{ctx};
  heif_error err = heif_context_get_encoder_for_format(ctx, compression, &g.encoder);
  if (err.code != heif_error_Ok) return fail(err);
  err = heif_encoder_set_lossy_quality(g.encoder, clamp_quality(quality));
  if (err.code != heif_error_Ok) return fail(err);
  const bool alpha = p.channels == 4;
  err = heif_image_create(int(p.width), int(p.height), heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &g.image);
  if (err.code != heif_error_Ok) return fail(err);
  err = heif_image_add_plane(g.image, heif_channel_interleaved, int(p.width), int(p.height), 8);
  if (err.code != heif_error_Ok) return fail(err);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(g.image, heif_channel_interleaved, &stride);
  if (!plane) return Error::text(std::string(label) + "no image plane");
  const size_t row = size_t(p.width) * p.channels;
  // Copied row by row because libheif may pad its rows. With 101 RGB pixels a row has 303 bytes;
  // if the stride were 320, row 2 would start at 640 in the plane but at 606 in the source.
  for (uint32_t y = 0; y < p.height; ++y) std::memcpy(plane + size_t(stride) * y, p.data.data() + row * y, row);
  // The encoder reads its own plane from here on.
  release(p);
  if (!icc.empty()) {
    err = heif_image_set_raw_color_profile(g.image, "prof", icc.data(), icc.size());
    if (err.code != heif_error_Ok) return fail(err);
  }
  err = heif_context_encode_image(ctx, g.image, g.encoder, nullptr, &g.handle);
  if (err.code != heif_error_Ok) return fail(err);
  std::vector<uint8_t> bytes;
  heif_writer writer{1, write_to_vector};
  err = heif_context_write(ctx, &writer, &bytes);
  if (err.code != heif_error_Ok) return fail(err);
  return bytes;
}

// ---- JPEG XL.

// The distance that libjxl's own tools give a JPEG-like quality.
float jxl_distance(int quality) {
  // A higher distance means more loss: quality 90 gives 0.1 + 10 × 0.09 = 1.0, quality 30 gives
  // 6.4.
  if (quality >= 30) return 0.1f + float(100 - quality) * 0.09f;
  // Below 30 the loss grows exponentially: quality 20 gives 6.4 + 2.5² / 6.25 = 7.4.
  return 6.4f + std::pow(2.5f, float(30 - quality) / 5.0f) / 6.25f;
}

Result<std::vector<uint8_t>> encode_jxl(Pixels p, int quality, const std::vector<uint8_t>& icc) {
  // JPEG XL files are written without alpha, even when the image has real transparency.
  set_channels(p, 3);
  auto fail = [](const char* what) { return Error::text(std::string("JPEG XL: ") + what); };
  std::unique_ptr<JxlEncoder, void (*)(JxlEncoder*)> enc(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
  if (!enc) return fail("cannot create the encoder");
  std::unique_ptr<void, void (*)(void*)> runner(
      JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()),
      JxlThreadParallelRunnerDestroy);
  // Without a runner the encoder still works, on the calling thread alone.
  if (runner && JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner.get()) != JXL_ENC_SUCCESS)
    return fail("cannot set up its threads");
  const int q = clamp_quality(quality);
  const bool lossless = q >= 100;
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = p.width;
  info.ysize = p.height;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  // Lossless needs the original colour space: otherwise libjxl converts to its internal XYB space,
  // which does not give back the exact values.
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return fail("the image size is not accepted");
  if (!icc.empty()) {
    if (JxlEncoderSetICCProfile(enc.get(), icc.data(), icc.size()) != JXL_ENC_SUCCESS)
      return fail("the source's colour profile is not accepted");
  } else {
    JxlColorEncoding color;
    // Pixels without a profile are declared to be sRGB; JXL_FALSE says that they are colour, not
    // grey.
    JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc.get(), &color) != JXL_ENC_SUCCESS) return fail("cannot set the colour space");
  }
  JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (!frame) return fail("cannot create the frame settings");
  if (lossless) {
    JxlEncoderSetFrameLossless(frame, JXL_TRUE);
  } else {
    JxlEncoderSetFrameDistance(frame, jxl_distance(q));
  }
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(frame, &format, p.data.data(), p.data.size()) != JXL_ENC_SUCCESS)
    return fail("cannot add the image");
  // The encoder has taken its own copy of the frame: ours goes before the
  // encoding, the part that takes the most memory.
  release(p);
  // Announces that no more frames follow; without it the encoder could not finish the file.
  JxlEncoderCloseInput(enc.get());
  std::vector<uint8_t> bytes(64 * 1024);
  uint8_t* next = bytes.data();
  size_t avail = bytes.size();
  JxlEncoderStatus status;
  while ((status = JxlEncoderProcessOutput(enc.get(), &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    // Growing may move the buffer, so the write position is kept as an offset and turned back into
    // a pointer afterwards. When the first 65536 bytes are full, the size becomes 131072 with
    // 65536 available.
    const size_t used = size_t(next - bytes.data());
    bytes.resize(bytes.size() * 2);
    next = bytes.data() + used;
    avail = bytes.size() - used;
  }
  if (status != JXL_ENC_SUCCESS) return fail("encoding failed");
  // Cuts off the unused tail of the last doubling.
  bytes.resize(size_t(next - bytes.data()));
  return bytes;
}

}  // namespace

bool can_encode(ExportImageFormat format) {
  // Original passes as well, although encode() has no encoder for it, so callers must handle that
  // format before encoding.
  return format != ExportImageFormat::Psd && format != ExportImageFormat::Dng;
}

const char* format_label(ExportImageFormat format) {
  switch (format) {
    case ExportImageFormat::Jpeg: return "JPEG";
    case ExportImageFormat::JpegXl: return "JPEG XL";
    case ExportImageFormat::Avif: return "AVIF";
    case ExportImageFormat::Psd: return "PSD";
    case ExportImageFormat::Tiff: return "TIFF";
    case ExportImageFormat::Png: return "PNG";
    case ExportImageFormat::Dng: return "DNG";
    case ExportImageFormat::WebP: return "WebP";
    case ExportImageFormat::Heic: return "HEIC";
    case ExportImageFormat::Heif: return "HEIF";
    case ExportImageFormat::Original: return "original";
  }
  // Reached just for a value outside the enumeration; the switch has no default.
  return "";
}

Result<std::vector<uint8_t>> encode(Pixels pixels, ExportImageFormat format, int quality,
                                    const std::vector<uint8_t>& icc) {
  switch (format) {
    case ExportImageFormat::Jpeg: {
      // JPEG has no alpha channel, so it is dropped without blending.
      set_channels(pixels, 3);
      const RgbImage img{pixels.width, pixels.height, std::move(pixels.data)};
      return encode_jpeg(img, clamp_quality(quality), icc);
    }
    case ExportImageFormat::Png: {
      // The PNG encoder takes RGBA, so three-channel pixels get an alpha of 255. The quality is
      // not used here, nor for TIFF, as both are lossless.
      set_channels(pixels, 4);
      const RgbaImage img{pixels.width, pixels.height, std::move(pixels.data)};
      return encode_png(img, PngCompression::Compact, icc);
    }
    case ExportImageFormat::Tiff: return encode_tiff(std::move(pixels), icc);
    case ExportImageFormat::WebP: return encode_webp(std::move(pixels), quality, icc);
    case ExportImageFormat::Avif: return encode_heif(std::move(pixels), heif_compression_AV1, quality, icc);
    case ExportImageFormat::Heic:
    case ExportImageFormat::Heif: return encode_heif(std::move(pixels), heif_compression_HEVC, quality, icc);
    case ExportImageFormat::JpegXl: return encode_jxl(std::move(pixels), quality, icc);
    case ExportImageFormat::Psd:
    case ExportImageFormat::Dng:
    // These leave the switch and end in the error below, for example "no encoder for PSD files".
    case ExportImageFormat::Original: break;
  }
  return Error::text(std::string("no encoder for ") + format_label(format) + " files");
}

}  // namespace image_helpers::export_detail
