// network_message_decode on a hostile payload: the first input byte is the type byte, the rest the
// payload. Several layouts accept trailing bytes or read any flag byte other than 1 as false, so the
// property is about the re-encoding: it decodes to the same message, its length is what
// encoded_size predicts, and encoding that again gives the same bytes. The whole input is also fed
// to parse_frame_header, whose accepted lengths never exceed the frame limit.
#include "fuzz_check.hpp"
#include "network/message/frame.hpp"
#include "network/message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);

  if (auto header = parse_frame_header(in)) {
    FUZZ_CHECK(in.size() >= kFrameHeaderLen);
    FUZZ_CHECK(header->length <= kMaxFramePayload);
    FUZZ_CHECK(header->type == in[4]);
  }

  if (in.empty()) return 0;
  const std::uint8_t type = in[0];
  auto message = network_message_decode(type, in.subspan(1));
  if (!message) return 0;
  FUZZ_CHECK(is_accepted_message_type(type));
  FUZZ_CHECK(message_type(*message) == type);
  const Bytes canonical = network_message_encode(*message);
  FUZZ_CHECK(encoded_size(*message) == canonical.size());
  auto again = network_message_decode(type, canonical);
  FUZZ_CHECK(again.has_value() && *again == *message);
  FUZZ_CHECK(network_message_encode(*again) == canonical);
  return 0;
}
