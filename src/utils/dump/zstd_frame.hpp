// The Zstandard frame format as far as the engine needs it without decoding:
// the frame header (its size, window, content size and checksum flag) and
// the walk over block headers that tells where a frame ends. Both the
// one-shot and the streamed decoders, and the inspection tools' window bound,
// read frames through this unit and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace zemlon::dump::zstd_frame {

inline constexpr unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// Enough bytes to hold any frame header: magic, descriptor, window, a 4-byte
// dictionary id and an 8-byte content size.
inline constexpr std::size_t kHeaderMax = 18;

struct Header {
  std::size_t size = 0;                     // bytes of the frame header
  std::uint64_t window = 0;                 // the window a decoder must hold
  std::optional<std::uint64_t> content;     // the content size, where the header states it
  bool has_checksum = false;
};

// The header of the frame at the start of [p, p + n); empty when the bytes
// are no frame, the header is cut short, or its reserved bit is set.
std::optional<Header> parse_header(const unsigned char* p, std::size_t n);

// Follows a frame's parts (header, blocks, checksum) over bytes given in
// order, and tells how many of them belong to the frame.
class Walker {
 public:
  Walker(std::size_t header_size, bool has_checksum) : has_checksum_(has_checksum), left_(header_size) {}
  // How many of the `n` bytes at `p` belong to the frame (all of them until
  // it ends). A reserved block type is damage: everything after it is taken
  // as the frame's, for the decoder to report.
  std::size_t take(const unsigned char* p, std::size_t n);
  // Every part up to the end of the frame has been taken.
  bool done() const { return part_ == Part::done; }

 private:
  void advance();

  bool has_checksum_;
  enum class Part { header, block_header, block, checksum, done } part_ = Part::header;
  unsigned char block_head_[3] = {0, 0, 0};
  std::size_t block_head_have_ = 0;
  std::uint64_t left_ = 0;  // bytes left of the current header, block or checksum
  bool last_block_ = false;
};

// Whether [p, p + n) holds the whole frame that starts there: header, blocks
// up to the one marked last, and the content checksum if it has one.
bool is_whole(const unsigned char* p, std::size_t n);

}  // namespace zemlon::dump::zstd_frame
