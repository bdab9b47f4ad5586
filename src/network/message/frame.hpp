#pragma once
// Frames: every byte two peers exchange travels as a 73-byte header and a payload.
//
//   offset 0   magic "VEKO"
//   offset 4   type byte (message type, or 0x07 / 0x08 for the key exchange)
//   offset 5   payload length, u32 LE, at most kMaxFramePayload
//   offset 9   checksum: hash512_tagged("VEKO-NET-FRAME-V1", magic || type || payload)
//   offset 73  payload
//
// The length is outside the checksum (the reader bounds it before reading anything else); the type
// byte is inside. The checksum takes no key: it catches damage, the secure channel's tag catches
// tampering.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/message/network_error.hpp"

namespace veko {

inline constexpr std::size_t kFrameHeaderLen = 73;
inline constexpr ByteArray<4> kFrameMagic = {0x56, 0x45, 0x4B, 0x4F};  // "VEKO"
inline constexpr std::string_view kFrameChecksumTag = "VEKO-NET-FRAME-V1";
// 16 MiB; a payload of exactly this size is allowed, one byte more is refused.
inline constexpr std::size_t kMaxFramePayload = 16 * 1024 * 1024;
// What sealing adds to a payload once the connection is encrypted (the authentication tag).
inline constexpr std::size_t kSealTagLen = 16;
// The largest message encoding that still fits one encrypted frame.
inline constexpr std::size_t kMaxSealedPlaintext = kMaxFramePayload - kSealTagLen;

// The length of the frame payload that carries `plain` message bytes on an encrypted connection.
constexpr std::size_t sealed_payload_size(std::size_t plain) { return plain + kSealTagLen; }

// The values a header that passed the checks hands to the reader; the magic is not kept.
struct FrameHeader {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  Hash512 checksum;
  bool operator==(const FrameHeader&) const = default;
};

// One frame's content before it is written or after it is read. Never holds a payload longer than
// kMaxFramePayload.
class Frame {
 public:
  // Refuses a payload above kMaxFramePayload with FrameTooLarge (its length and the maximum); the
  // payload is released then.
  [[nodiscard]] static std::expected<Frame, NetworkError> create(std::uint8_t type, Bytes payload);

  std::uint8_t type() const { return type_; }
  const Bytes& payload() const { return payload_; }
  Bytes take_payload() && { return std::move(payload_); }
  bool operator==(const Frame&) const = default;

 private:
  Frame(std::uint8_t type, Bytes payload) : type_(type), payload_(std::move(payload)) {}
  std::uint8_t type_;
  Bytes payload_;
};

// hash512_tagged("VEKO-NET-FRAME-V1", "VEKO" || type || payload), without copying the payload.
Hash512 frame_checksum(std::uint8_t type, ByteSpan payload);

// frame_checksum of a payload that is only ever seen in pieces: start with the type, update with
// the payload's bytes in order, finalize.
Hash512Hasher frame_checksum_begin(std::uint8_t type);

// The 73 header bytes of a frame: magic, type, length, checksum. A writer that sends header and
// payload as two buffers of one gather write uses this directly.
ByteArray<kFrameHeaderLen> encode_frame_header(const Frame& frame);
// The same for a payload of `length` bytes (at most kMaxFramePayload) whose checksum is known.
ByteArray<kFrameHeaderLen> encode_frame_header(std::uint8_t type, std::uint32_t length, const Hash512& checksum);

// Header and payload in one buffer of exactly 73 + payload length bytes.
Bytes encode_frame(const Frame& frame);

// Checks, in this order: at least 73 bytes ("Cabecera de marco incompleta"), the magic (InvalidMagic
// with the four bytes received), the declared length (FrameTooLarge). The type byte is not looked
// at. Bytes after the 73rd are ignored.
[[nodiscard]] std::expected<FrameHeader, NetworkError> parse_frame_header(ByteSpan header);

// ChecksumMismatch unless frame_checksum of the frame equals `checksum` in all 64 bytes.
[[nodiscard]] std::expected<void, NetworkError> verify_frame_checksum(const Frame& frame, const Hash512& checksum);

}  // namespace veko
