/*
 * Finds the first picture in a run of binary drawing records and returns its bytes. The search
 * keeps a stack of open byte ranges, offers each record to the blip decoder and enters records
 * that hold others. JPEG, PNG and uncompressed metafiles come back as views, so the caller's data
 * must outlive the result; inflated metafiles own their bytes.
 */
#include "dozavu/shared/officeart.hpp"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace dozavu::shared::officeart {

namespace {

constexpr uint16_t kEmf = 0xF01A, kWmf = 0xF01B, kJpeg = 0xF01D, kPng = 0xF01E, kBse = 0xF007;
constexpr size_t kMaxRecords = 10'000;
constexpr size_t kMaxRanges = 16;

// The caller must ensure that four bytes exist at this offset. Going through unsigned char
// prevents sign extension of bytes from 0x80 up.
uint32_t le32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint16_t le16(std::string_view b, size_t at) {
  return uint16_t(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Raw DEFLATE (no zlib header) of `in`, stopping silently at `cap` output bytes. Absent when
// the data are damaged or end before the stream does (short of the cap).
std::optional<std::string> inflate_raw(std::string_view in, uint64_t cap) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::nullopt;
  // Parts and streams are capped far below 4 GiB, so one feed holds the whole input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  std::string out;
  std::vector<unsigned char> chunk(64 * 1024);
  bool ended = false;
  while (out.size() < cap) {
    // Never asks for more than the cap still allows, so the output cannot pass it.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), cap - out.size()));
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(want);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before the return code is examined, because the call that ends the stream can also
    // deliver bytes.
    out.append(reinterpret_cast<char*>(chunk.data()), want - zs.avail_out);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc != Z_OK) break;  // damaged data, or the input ran out before the stream ended
  }
  inflateEnd(&zs);
  // Reaching the cap counts as success even if the stream goes on; a cap of 0 gives an empty
  // string.
  if (!ended && out.size() < cap) return std::nullopt;
  return out;
}

}  // namespace

std::optional<DecodedBlip> decode_blip(uint16_t ver_instance, uint16_t record_type, std::string_view payload,
                                       uint64_t limit) {
  // Drops the four version bits: 0x46B0 becomes 0x46B.
  const uint16_t instance = ver_instance >> 4;
  switch (record_type) {
    case kJpeg:
    case kPng: {
      const bool two_uids = instance == 0x46B || instance == 0x6E1 || instance == 0x6E3;
      // The picture starts after 17 or 33 bytes; a payload of exactly that size gives empty data.
      const size_t header = (two_uids ? 32 : 16) + 1;
      if (payload.size() < header) return std::nullopt;
      DecodedBlip b;
      b.data = payload.substr(header);
      b.media_type = record_type == kJpeg ? "image/jpeg" : "image/png";
      b.extension = record_type == kJpeg ? "jpg" : "png";
      return b;
    }
    case kEmf:
    case kWmf: {
      // With u = 16 the declared size is read at 16, the compression byte at 48, and the data
      // start at 50.
      const size_t u = (instance == 0x3D5 || instance == 0x217) ? 32 : 16;
      if (payload.size() < u + 34) return std::nullopt;
      DecodedBlip b;
      b.media_type = record_type == kEmf ? "image/emf" : "image/wmf";
      b.extension = record_type == kEmf ? "emf" : "wmf";
      std::string_view rest = payload.substr(u + 34);
      if (static_cast<unsigned char>(payload[u + 32]) == 0) {
        const uint64_t declared = le32(payload, u);
        // The declared size can only lower the caller's limit, never raise it.
        auto inflated = inflate_raw(rest, std::min<uint64_t>(limit, declared));
        if (!inflated) return std::nullopt;
        b.data = std::move(*inflated);
      } else {
        b.data = rest;
      }
      return b;
    }
    default:
      return std::nullopt;
  }
}

std::optional<DecodedBlip> first_blip(std::string_view data, uint64_t limit) {
  struct Range {
    size_t pos, end;
  };
  std::vector<Range> stack{{0, data.size()}};
  size_t records = 0;
  while (!stack.empty()) {
    Range& top = stack.back();
    // Fewer than 8 bytes cannot hold a header, so the range is finished and its parent resumes.
    if (top.pos >= top.end || top.end - top.pos < 8) {
      stack.pop_back();
      continue;
    }
    const size_t at = top.pos;
    const uint32_t len = le32(data, at + 4);
    // Compared by subtraction, which the check above keeps from going negative; adding the length
    // to the offset could overflow where size_t has 32 bits. A record overrunning its range ends
    // that range only.
    if (len > top.end - at - 8) {
      stack.pop_back();
      continue;
    }
    const uint16_t ver_instance = le16(data, at);
    const uint16_t type = le16(data, at + 2);
    const size_t body = at + 8, body_end = body + len;
    // Advanced before anything is pushed: the parent must resume after this record, and a push may
    // invalidate the reference.
    top.pos = body_end;
    // Passing either bound gives up the whole search, not just this range.
    if (++records > kMaxRecords || stack.size() > kMaxRanges) return std::nullopt;
    if (auto blip = decode_blip(ver_instance, type, data.substr(body, len), limit)) return blip;
    if (type == kBse) {
      if (len > 33) {
        const size_t name_len = static_cast<unsigned char>(data[body + 33]);
        // Nested records follow a 36-byte head and the name: with len 100 and a name length of 10
        // they span body offsets 46 to 100.
        if (name_len + 36 < len) stack.push_back({body + 36 + name_len, body_end});
      }
    } else if ((ver_instance & 0xF) == 0xF) {
      stack.push_back({body, body_end});
    }
  }
  return std::nullopt;
}

}  // namespace dozavu::shared::officeart
