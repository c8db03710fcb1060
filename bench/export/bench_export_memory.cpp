// The memory an export takes, per output format and source size, through
// the real binary's export_images over its loopback transport: the
// server's peak resident memory above what it held before the call (its
// peak is reset before each case), and its resident size once idle after
// it. Beside it, the format's own command-line tool doing the same encode
// of the same pixels, started once per case, with its peak resident memory
// (from wait4):
//
//   jpeg  cjpeg -quality Q (from a PPM)      png   none installed: "-"
//   tiff  tiffcp -c zip:p2 (from a TIFF)     webp  cwebp -q Q (from a PPM)
//   avif  heif-enc -A -q Q (from the JPEG)   heic  heif-enc -q Q (from the JPEG)
//   jxl   cjxl -q Q (from a PPM)
//   16-bit TIFF source: vips jpegsave        raw (DNG) source: dcraw_emu -T
//
//   bench_export_memory [cases=formats,parallel,tiff16,raw] [megapixels of the large sources=150]
//
// The tools come from scripts/install-bench-deps.sh. The large sources are
// written into a temporary folder (a 150-megapixel DNG takes 300 MB). The
// idle figures are read 3 s after each export (memory goes back once no job
// has run for 2 s); at the end, the idle resident memory by mapping, with
// the part of it that is clean file pages (the libraries' code, shared).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tiffio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_helpers/codec.hpp"
#include "support/korvel_server.hpp"
#include "support/photo_like.hpp"
#include "utils/json.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// /proc/<pid>/status fields in MiB.
double status_mib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

// Starts the peak (VmHWM) afresh at the current resident size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Resident memory by mapping, MiB: the heap and anonymous maps ("anon"),
// and each library; `clean` the part of it that is file-backed and clean
// (given back by the system at will, shared with other processes).
struct Mapped {
  double rss = 0, clean = 0;
};
std::map<std::string, Mapped> resident_by_mapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, Mapped> out;
  std::string line, name;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string first;
    ls >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, off, dev, inode, path;
      ls >> perms >> off >> dev >> inode;
      std::getline(ls, path);
      const size_t s = path.find_first_not_of(' ');
      path = s == std::string::npos ? "" : path.substr(s);
      if (path.empty() || path[0] == '[') name = path.empty() ? "anon" : path;
      else name = fs::path(path).filename().string();
      continue;
    }
    double kib = 0;
    if (first == "Rss:") {
      ls >> kib;
      out[name].rss += kib / 1024.0;
    } else if (first == "Shared_Clean:" || first == "Private_Clean:") {
      ls >> kib;
      out[name].clean += kib / 1024.0;
    }
  }
  return out;
}

// Runs a tool to its end; its peak resident memory in MiB, or -1 when it
// could not run or failed.
double run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(ru.ru_maxrss) / 1024.0;
}

void write_ppm(const fs::path& p, const image_helpers::RgbImage& img) {
  std::ofstream out(p, std::ios::binary);
  out << "P6\n" << img.width << " " << img.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(img.pixels.data()), std::streamsize(img.pixels.size()));
}

void write_tiff8(const fs::path& p, const image_helpers::RgbImage& img) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  for (uint32_t y = 0; y < img.height; ++y)
    TIFFWriteScanline(t, const_cast<uint8_t*>(img.pixels.data() + size_t(y) * img.width * 3), y, 0);
  TIFFClose(t);
}

// A 16-bit RGB TIFF of photo-like gradients, deflate with the predictor
// (so that it stays small on disk).
void write_tiff16(const fs::path& p, uint32_t w, uint32_t h) {
  TIFF* t = TIFFOpen(p.c_str(), "w8");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  std::vector<uint16_t> row(size_t(w) * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      row[x * 3] = uint16_t(x * 65535ull / w);
      row[x * 3 + 1] = uint16_t(y * 65535ull / h);
      row[x * 3 + 2] = uint16_t(((x + y) * 40) & 0xFFFF);
    }
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
}

// An uncompressed 16-bit CFA DNG of w × h sensor pixels.
void write_dng(const fs::path& p, uint32_t w, uint32_t h) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  static const uint8_t kVersion[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 32803);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_MAKE, "Korvel");
  TIFFSetField(t, TIFFTAG_MODEL, "Bench Back");
  TIFFSetField(t, TIFFTAG_DNGVERSION, kVersion);
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Korvel Bench Back");
  static const uint16_t kDim[2] = {2, 2};
  static const uint8_t kPattern[4] = {0, 1, 1, 2};
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, kDim);
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, kPattern);
  static const float kMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, kMatrix);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
  std::vector<uint16_t> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) row[x] = uint16_t(1000 + ((x * 7 + y * 3) % 4000));
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
}

struct Case {
  std::string label;   // what is printed
  std::string format;  // the export's imageFormat
  std::vector<fs::path> sources;
  std::vector<std::string> reference;  // the tool's command line; empty: none
  std::string reference_label;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "formats,parallel,tiff16,raw";
  const double large_mp = argc > 2 ? std::atof(argv[2]) : 150;
  auto wanted = [&](const char* c) {
    return ("," + which + ",").find("," + std::string(c) + ",") != std::string::npos;
  };
  const fs::path work = fs::temp_directory_path() / "korvel-bench-export-memory";
  fs::remove_all(work);
  const fs::path src = work / "src", out = work / "out", ref = work / "ref";
  for (const auto& d : {src, out, ref, work / "home"}) fs::create_directories(d);
  const int quality = 60;
  const std::string q = std::to_string(quality);

  // A 24-megapixel camera-like JPEG, and the same pixels for the tools.
  std::vector<Case> cases;
  if (wanted("formats") || wanted("parallel")) {
    std::printf("generating the 24-megapixel sources ...\n");
    for (int i = 0; i < 4; ++i) {
      const auto img = bench::photo_like(6000, 4000, uint32_t(i + 1));
      const auto jpeg = *image_helpers::encode_jpeg(img, 92);
      const fs::path p = src / ("IMG_" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
      if (i == 0) {
        write_ppm(ref / "in.ppm", img);
        write_tiff8(ref / "in.tif", img);
      }
    }
  }
  const fs::path jpeg0 = src / "IMG_0.jpg", ppm = ref / "in.ppm";
  if (wanted("formats")) {
    cases.push_back({"jpeg 24 MP",
                     "jpeg",
                     {jpeg0},
                     {"cjpeg", "-quality", q, "-outfile", (ref / "o.jpg").string(), ppm.string()},
                     "cjpeg"});
    cases.push_back({"png 24 MP", "png", {jpeg0}, {}, "-"});
    cases.push_back({"tiff 24 MP",
                     "tiff",
                     {jpeg0},
                     {"tiffcp", "-c", "zip:p2", (ref / "in.tif").string(), (ref / "o.tif").string()},
                     "tiffcp"});
    cases.push_back(
        {"webp 24 MP", "webp", {jpeg0}, {"cwebp", "-q", q, ppm.string(), "-o", (ref / "o.webp").string()}, "cwebp"});
    cases.push_back({"avif 24 MP",
                     "avif",
                     {jpeg0},
                     {"heif-enc", "-A", "-q", q, "-o", (ref / "o.avif").string(), jpeg0.string()},
                     "heif-enc -A"});
    cases.push_back({"heic 24 MP",
                     "heic",
                     {jpeg0},
                     {"heif-enc", "-q", q, "-o", (ref / "o.heic").string(), jpeg0.string()},
                     "heif-enc"});
    cases.push_back(
        {"jxl 24 MP", "jpeg_xl", {jpeg0}, {"cjxl", ppm.string(), (ref / "o.jxl").string(), "-q", q}, "cjxl"});
  }
  if (wanted("parallel")) {
    std::vector<fs::path> four;
    for (int i = 0; i < 4; ++i) four.push_back(src / ("IMG_" + std::to_string(i) + ".jpg"));
    cases.push_back({"jxl 4 x 24 MP in one call",
                     "jpeg_xl",
                     four,
                     {"cjxl", ppm.string(), (ref / "o.jxl").string(), "-q", q},
                     "cjxl (one image)"});
  }
  const uint32_t lw = uint32_t(std::lround(std::sqrt(large_mp * 1e6 * 4 / 3))), lh = uint32_t(lw * 3 / 4);
  char large[64];
  std::snprintf(large, sizeof large, "%.0f MP (%u x %u)", double(lw) * lh / 1e6, lw, lh);
  if (wanted("tiff16")) {
    std::printf("generating the 16-bit TIFF of %s ...\n", large);
    const fs::path p = src / "LARGE16.tiff";
    write_tiff16(p, lw, lh);
    cases.push_back({std::string("16-bit tiff ") + large + " -> jpeg",
                     "jpeg",
                     {p},
                     {"vips", "jpegsave", p.string(), (ref / "o16.jpg").string(), "--Q", q},
                     "vips jpegsave"});
  }
  if (wanted("raw")) {
    std::printf("generating the DNG of %s ...\n", large);
    const fs::path p = src / "LARGE.dng";
    write_dng(p, lw, lh);
    cases.push_back({std::string("raw dng ") + large + " -> jpeg",
                     "jpeg",
                     {p},
                     {"dcraw_emu", "-T", "-Z", (ref / "oraw.tif").string(), p.string()},
                     "dcraw_emu -T (8-bit TIFF)"});
  }

  bench::KorvelServer server(KORVEL_BINARY, (work / "home").string());
  if (!server.ok()) {
    std::fprintf(stderr, "korvel --serve did not start\n");
    return 1;
  }
  const pid_t pid = server.pid();
  const Json filters = Json::parse(
      R"({"attributeFilter": {}, "textFilter": null, "metadataFilters": [], "semanticSearchText": null})");
  const Json added = Json::parse(server.call("get_dir_images", Json({{"dirPath", src.string()},
                                                                     {"sortOption", "name"},
                                                                     {"sortOrder", "asc"},
                                                                     {"filters", filters},
                                                                     {"includeSubfolders", false}})
                                                                   .dump()));
  std::map<std::string, int64_t> ids;
  for (const auto& img : added["ok"]) ids[img["image_path"].get<std::string>()] = img["id"].get<int64_t>();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double fresh = status_mib(pid, "VmRSS:");
  std::printf("\nserver resident at start: %.0f MiB\n\n", fresh);
  std::printf("%-34s %10s %10s   %-26s %10s %7s\n", "case", "ours peak", "idle after", "reference", "its peak",
              "ratio");

  Json settings = Json::parse(R"({
    "exportLocation": {"exportToOption": "specific_folder", "folderPath": "", "subfolder": "",
                       "existingFileAction": "overwrite_without_warning"},
    "fileRenaming": {"enableRenaming": false, "renameTo": "original_name", "customName": "untitled",
                     "startNumber": 1, "fileExtensionsCase": "lower"},
    "fileSettings": {"imageFormat": "jpeg", "quality": 60, "limitSizeEnabled": false, "colorSpace": "srgb",
                     "bitDepth": "8", "hdrOutput": false},
    "imageSizing": {"resizeEnabled": false, "resizeToFit": "long_edge", "enlarge": false,
                    "resizeWidth": 1000, "resizeHeight": 1000, "resizeSize": 2048, "resizeSizeMegapixels": 5,
                    "resizeIn": "pixels", "resizeResolution": 240, "resizeResolutionIn": "pixels_per_inch"}})");
  settings["exportLocation"]["folderPath"] = out.string();
  settings["fileSettings"]["quality"] = quality;
  int failures = 0;
  for (const auto& c : cases) {
    Json image_ids = Json::array();
    for (const auto& s : c.sources) image_ids.push_back(ids[s.string()]);
    settings["fileSettings"]["imageFormat"] = c.format;
    const double before = status_mib(pid, "VmRSS:");
    reset_peak(pid);
    const std::string reply = server.call("export_images",
                                          Json({{"imageIds", image_ids}, {"exportSettings", settings}}).dump());
    const double peak = status_mib(pid, "VmHWM:") - before;
    if (reply != R"({"ok":[]})") {
      std::fprintf(stderr, "%s: export failed: %s\n", c.label.c_str(), reply.substr(0, 300).c_str());
      ++failures;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle = status_mib(pid, "VmRSS:");
    const double theirs = c.reference.empty() ? -1 : run_tool(c.reference);
    if (theirs > 0) {
      std::printf("%-34s %6.0f MiB %6.0f MiB   %-26s %6.0f MiB %6.2fx\n", c.label.c_str(), peak, idle,
                  c.reference_label.c_str(), theirs, peak / theirs);
    } else {
      std::printf("%-34s %6.0f MiB %6.0f MiB   %-26s %10s %7s\n", c.label.c_str(), peak, idle,
                  (c.reference_label + (c.reference.empty() ? "" : " (not run)")).c_str(), "-", "-");
    }
    for (const auto& f : fs::directory_iterator(out)) fs::remove(f.path());
  }

  const double idle = status_mib(pid, "VmRSS:");
  std::printf("\nidle resident after all: %.0f MiB (%.2fx the start); by mapping, above 1 MiB:\n", idle, idle / fresh);
  double clean = 0;
  for (const auto& [name, m] : resident_by_mapping(pid)) {
    clean += m.clean;
    if (m.rss >= 1.0) std::printf("  %-40s %6.1f MiB (%5.1f MiB clean file pages)\n", name.c_str(), m.rss, m.clean);
  }
  std::printf("of it file-backed and clean (shared, given back at will): %.0f MiB; the rest %.0f MiB\n", clean,
              idle - clean);
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
