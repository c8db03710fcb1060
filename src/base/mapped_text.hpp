// Large texts written once and then only read (a full image's base64
// reply, a whole catalog list), in pages mapped of their own rather than in
// the allocator's heaps. A heap keeps what such a text leaves behind for
// whichever thread made it, so that the next text, made on another thread,
// faults in fresh pages (each costing more than the text's own work), and
// memory a thread's heap keeps at its top is never given back when the
// process goes idle. Here the pages are asked for as huge pages where the
// system has them, the pages of the last texts are kept for the next ones
// whatever thread makes them, and `give_memory_back` unmaps what is kept.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace mapped_text {

class Text {
 public:
  // A text of `size` bytes, its contents unspecified until written through
  // data(); nullptr when no memory can be mapped.
  static std::unique_ptr<Text> make(size_t size);
  // An empty text that grows by `append`, into address space reserved at
  // once (pages are only taken as they are written); nullptr when none can
  // be reserved.
  static std::unique_ptr<Text> make_growing();
  ~Text();
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  char* data() { return base_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {base_, size_}; }
  // Adds `bytes` at the end; false, with nothing added, when the reserved
  // space has no room for them.
  bool append(std::string_view bytes);

 private:
  Text(char* base, size_t mapped, size_t size, size_t touched, unsigned generation);
  char* base_;
  size_t mapped_;
  size_t size_;
  // How far the pages have been written, by this text or an earlier one.
  size_t touched_;
  unsigned generation_;
};

// Unmaps the pages kept for the next texts; a text alive now is unmapped
// when it ends instead of being kept.
void give_memory_back();

// Bytes of written pages kept for the next texts.
size_t kept_bytes();

}  // namespace mapped_text
