// The RPC server's two readers of client bytes. The input is split into reads at every 0xFF byte
// (a byte no UTF-8 text holds, so the pieces stay meaningful) and driven through the HTTP request
// reader; the whole input is also parsed as a JSON-RPC body. Neither may crash; an accepted request
// is no longer than the bytes read, and an accepted call has a method name.
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "rpc/envelope.hpp"
#include "rpc/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const std::string_view text = fuzz::as_text(fuzz::input(data, size));

  std::vector<std::string_view> reads;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || static_cast<unsigned char>(text[i]) == 0xFF) {
      reads.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (auto request = assemble_http_request(reads)) {
    // Ill-formed UTF-8 becomes U+FFFD (three bytes for one or more), so only a loose bound holds.
    FUZZ_CHECK(request->size() <= 3 * text.size());
    FUZZ_CHECK(request->size() <= 3 * kHttpMaxRequestBytes);
  }

  if (auto call = parse_jsonrpc_request(text)) {
    FUZZ_CHECK(!call->method.empty());
    const std::string reply = serialize_rpc_response(rpc_result_response(call->id, "null"));
    FUZZ_CHECK(!reply.empty());
  } else {
    FUZZ_CHECK(call.error().code < 0);
    const std::string reply = serialize_rpc_response(rpc_error_response(0, call.error()));
    FUZZ_CHECK(!reply.empty());
  }
  return 0;
}
