#include "network/message/frame.hpp"

#include <algorithm>
#include <cstring>

#include "common/le_codec.hpp"

namespace veko {

std::expected<Frame, NetworkError> Frame::create(std::uint8_t type, Bytes payload) {
  if (payload.size() > kMaxFramePayload) {
    const std::uint64_t length = payload.size();
    Bytes().swap(payload);
    return std::unexpected(NetworkError::frame_too_large(length, kMaxFramePayload));
  }
  return Frame(type, std::move(payload));
}

Hash512 frame_checksum(std::uint8_t type, ByteSpan payload) {
  const std::uint8_t t[1] = {type};
  return hash512_begin_tagged(kFrameChecksumTag).update(kFrameMagic).update(t).update(payload).finalize();
}

ByteArray<kFrameHeaderLen> encode_frame_header(const Frame& frame) {
  ByteArray<kFrameHeaderLen> h{};
  std::copy(kFrameMagic.begin(), kFrameMagic.end(), h.begin());
  h[4] = frame.type();
  // Frame::create bounds the payload to 16 MiB, so the length fits u32.
  store_le32(h.data() + 5, static_cast<std::uint32_t>(frame.payload().size()));
  const Hash512 sum = frame_checksum(frame.type(), frame.payload());
  std::copy(sum.bytes.begin(), sum.bytes.end(), h.begin() + 9);
  return h;
}

Bytes encode_frame(const Frame& frame) {
  const ByteArray<kFrameHeaderLen> header = encode_frame_header(frame);
  const Bytes& payload = frame.payload();
  Bytes out(kFrameHeaderLen + payload.size());
  std::memcpy(out.data(), header.data(), kFrameHeaderLen);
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
    return std::unexpected(NetworkError::invalid_magic({header[0], header[1], header[2], header[3]}));
  }
  FrameHeader out;
  out.type = header[4];
  out.length = load_le32(header.data() + 5);
  if (out.length > kMaxFramePayload) {
    return std::unexpected(NetworkError::frame_too_large(out.length, kMaxFramePayload));
  }
  std::memcpy(out.checksum.bytes.data(), header.data() + 9, Hash512::kSize);
  return out;
}

std::expected<void, NetworkError> verify_frame_checksum(const Frame& frame, const Hash512& checksum) {
  if (frame_checksum(frame.type(), frame.payload()) != checksum) {
    return std::unexpected(NetworkError::checksum_mismatch());
  }
  return {};
}

}  // namespace veko
