/*
 * Reads Zstandard frames from raw bytes without decoding them. parse_header takes the frame header
 * apart into its size, window, content size and checksum flag. A Walker built from that header
 * size and checksum flag is then fed the following bytes in order; take counts how many still
 * belong to the frame, and advance moves from one part to the next. is_whole runs both over a
 * single buffer.
 */
#include "utils/dump/zstd_frame.hpp"

#include <algorithm>
#include <cstring>

namespace zemlon::dump::zstd_frame {

std::optional<Header> parse_header(const unsigned char* p, std::size_t n) {
  if (n < 5 || std::memcmp(p, kMagic, 4) != 0) return std::nullopt;
  const unsigned fhd = p[4];
  if (fhd & 0x08) return std::nullopt;  // reserved bit
  const bool single_segment = (fhd >> 5) & 1;
  // The dictionary-id flag picks one byte of a packed constant as the field's size, so flag 0, 1,
  // 2 or 3 gives 0, 1, 2 or 4 bytes; for flag 3 the shift is 24, which yields 4.
  const std::size_t did_size = std::size_t{0x04020100u >> (8 * (fhd & 3)) & 0xFF};
  const unsigned fcs_flag = fhd >> 6;
  // With flag 0, the size field is 1 byte only in a single-segment frame and absent otherwise;
  // flags 1, 2 and 3 give 2, 4 and 8 bytes.
  const std::size_t fcs_size = fcs_flag == 0 ? (single_segment ? 1 : 0) : std::size_t{1} << fcs_flag;
  Header h;
  h.size = 5 + (single_segment ? 0 : 1) + did_size + fcs_size;
  h.has_checksum = (fhd >> 2) & 1;
  if (n < h.size) return std::nullopt;
  if (fcs_size > 0) {
    const unsigned char* f = p + h.size - fcs_size;
    std::uint64_t v = 0;
    for (std::size_t i = fcs_size; i-- > 0;) v = (v << 8) | f[i];
    // A two-byte field stores the size minus 256.
    if (fcs_size == 2) v += 256;
    h.content = v;
  }
  if (single_segment) {
    h.window = h.content.value_or(0);
  } else {
    const unsigned wd = p[5];
    const std::uint64_t base = std::uint64_t{1} << (10 + (wd >> 3));
    // The top five bits of the byte are the exponent above 10, and the low three bits add eighths;
    // for 0x09 the base is 2048 and the window is 2048 + 256 = 2304.
    h.window = base + (base / 8) * (wd & 7);
  }
  return h;
}

void Walker::advance() {
  for (;;) {
    // It stops at a block header because only the next bytes can say how long the block is.
    if (left_ > 0 || part_ == Part::block_header || part_ == Part::done) return;
    if (part_ == Part::header) {
      part_ = Part::block_header;
    } else if (part_ == Part::block) {
      part_ = !last_block_ ? Part::block_header : has_checksum_ ? Part::checksum : Part::done;
      if (part_ == Part::checksum) left_ = 4;
    } else {
      part_ = Part::done;
    }
  }
}

std::size_t Walker::take(const unsigned char* p, std::size_t n) {
  std::size_t used = 0;
  advance();
  while (used < n && part_ != Part::done) {
    if (part_ == Part::block_header) {
      // A block header can be split across calls, so its bytes are gathered here until all three
      // have arrived.
      block_head_[block_head_have_++] = p[used++];
      if (block_head_have_ < 3) continue;
      block_head_have_ = 0;
      const std::uint32_t head =
          block_head_[0] | (block_head_[1] << 8) | (static_cast<std::uint32_t>(block_head_[2]) << 16);
      const std::uint32_t type = (head >> 1) & 3;
      last_block_ = (head & 1) != 0;
      part_ = Part::block;
      // For a reserved type, everything that follows counts as block. An RLE block (type 1) takes
      // one byte; any other type takes the size held in bits 3 and up.
      left_ = type == 3 ? std::numeric_limits<std::uint64_t>::max() : type == 1 ? 1 : (head >> 3);
    } else {
      const std::uint64_t take = std::min<std::uint64_t>(left_, n - used);
      left_ -= take;
      used += static_cast<std::size_t>(take);
    }
    advance();
  }
  return used;
}

bool is_whole(const unsigned char* p, std::size_t n) {
  std::optional<Header> h = parse_header(p, n);
  if (!h) return false;
  Walker walker(h->size, h->has_checksum);
  walker.take(p, n);
  return walker.done();
}

}  // namespace zemlon::dump::zstd_frame
