/*
 * Builds, encodes and checks network frames. Frame::create bounds the payload. encode_frame_header
 * and encode_frame lay out the magic, type, little-endian length and a tagged 64-byte hash.
 * parse_frame_header and verify_frame_checksum undo this on the receiving side. The checksum
 * streams magic, type and payload through one hasher, so a payload gives the same checksum whether
 * it arrives whole or in pieces.
 */
#include "network/message/frame.hpp"

#include <algorithm>
#include <cstring>

#include "common/le_codec.hpp"

namespace veko {

std::expected<Frame, NetworkError> Frame::create(std::uint8_t type, Bytes payload) {
  if (payload.size() > kMaxFramePayload) {
    const std::uint64_t length = payload.size();
    // The length is saved first, then the oversized buffer is swapped with an empty one so its
    // memory is released before the error returns.
    Bytes().swap(payload);
    return std::unexpected(NetworkError::frame_too_large(length, kMaxFramePayload));
  }
  return Frame(type, std::move(payload));
}

Hash512Hasher frame_checksum_begin(std::uint8_t type) {
  const std::uint8_t t[1] = {type};
  Hash512Hasher h = hash512_begin_tagged(kFrameChecksumTag);
  h.update(kFrameMagic).update(t);
  return h;
}

Hash512 frame_checksum(std::uint8_t type, ByteSpan payload) {
  return frame_checksum_begin(type).update(payload).finalize();
}

ByteArray<kFrameHeaderLen> encode_frame_header(std::uint8_t type, std::uint32_t length, const Hash512& checksum) {
  ByteArray<kFrameHeaderLen> h{};
  std::copy(kFrameMagic.begin(), kFrameMagic.end(), h.begin());
  h[4] = type;
  // Layout: 4 magic bytes, the type at 4, the length at 5, then the 64 checksum bytes from 9 to
  // 72.
  store_le32(h.data() + 5, length);
  std::copy(checksum.bytes.begin(), checksum.bytes.end(), h.begin() + 9);
  return h;
}

ByteArray<kFrameHeaderLen> encode_frame_header(const Frame& frame) {
  // Frame::create bounds the payload to 16 MiB, so the length fits u32.
  return encode_frame_header(frame.type(), static_cast<std::uint32_t>(frame.payload().size()),
                             frame_checksum(frame.type(), frame.payload()));
}

Bytes encode_frame(const Frame& frame) {
  const ByteArray<kFrameHeaderLen> header = encode_frame_header(frame);
  const Bytes& payload = frame.payload();
  Bytes out(kFrameHeaderLen + payload.size());
  std::memcpy(out.data(), header.data(), kFrameHeaderLen);
  // An empty payload gives a header-only buffer of 73 bytes.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderLen, payload.data(), payload.size());
  return out;
}

std::expected<FrameHeader, NetworkError> parse_frame_header(ByteSpan header) {
  if (header.size() < kFrameHeaderLen) {
    return std::unexpected(NetworkError::serialization("Cabecera de marco incompleta"));
  }
  // The magic is judged before the length, so a stream that is not ours is reported as such even
  // when its bytes happen to declare a huge frame.
  if (!std::equal(kFrameMagic.begin(), kFrameMagic.end(), header.begin())) {
    // The error carries the four bytes actually received.
    return std::unexpected(NetworkError::invalid_magic({header[0], header[1], header[2], header[3]}));
  }
  FrameHeader out;
  out.type = header[4];
  out.length = load_le32(header.data() + 5);
  if (out.length > kMaxFramePayload) {
    return std::unexpected(NetworkError::frame_too_large(out.length, kMaxFramePayload));
  }
  // The checksum is copied unchecked; it can only be compared once the payload has been read,
  // through verify_frame_checksum.
  std::memcpy(out.checksum.bytes.data(), header.data() + 9, Hash512::kSize);
  return out;
}

std::expected<void, NetworkError> verify_frame_checksum(const Frame& frame, const Hash512& checksum) {
  // The checksum is recomputed from type and payload alone, so the header's length field plays no
  // part here.
  if (frame_checksum(frame.type(), frame.payload()) != checksum) {
    return std::unexpected(NetworkError::checksum_mismatch());
  }
  return {};
}

}  // namespace veko
