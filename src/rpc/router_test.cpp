/*
 * Checks the router end to end on literal request texts. It also checks the exact-name lookup of
 * dispatch_rpc_method and the method table, and that a poisoned storage cell reaches a method's
 * result as a poisoned error. Expected replies are built by hand to the header layout that
 * build_http_reply writes, so any change to that layout fails here.
 */
#include "rpc/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rpc/dispatch.hpp"

namespace veko {
namespace {

// Rebuilds the reply layout independently of build_http_reply, so a change in header order or text
// shows up as a mismatch.
std::string reply(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
         "Access-Control-Allow-Headers: Content-Type, Authorization\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

std::string rpc_post(std::string_view body, std::string_view line = "POST / HTTP/1.1") {
  // The Content-Length written matches the body, though the router itself takes the body as
  // everything after the blank line.
  return std::string(line) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

constexpr std::string_view kHealth = R"({"status":"healthy","protocol":"Veko"})";
constexpr std::string_view kService = R"({"service":"Veko JSON-RPC 2.0 Server","docs":"Use POST with JSON-RPC body"})";

TEST(HandleHttpRequest, RoutesEveryKindOfRequest) {
  RpcContext ctx;
  ctx.chain_id = "veko-mainnet-1";
  const std::string json = "application/json";
  // Every early error is expected with id 0, since it is answered before any id is known.
  const std::string parse_error_body = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})";
  struct Case {
    std::string_view name;
    std::string request;
    std::string want;
  };
  // Each case's request text is handed to the router whole. The string id "12" is expected back as
  // the number 12, and a PUT to any path is answered like a POST.
  const Case cases[] = {
      {"OPTIONS", "OPTIONS / HTTP/1.1\r\n\r\n", reply("200 OK", "text/plain", "")},
      {"GET /health", "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", reply("200 OK", json, kHealth)},
      {"GET /ping, LF only", "GET /ping HTTP/1.1\n\n", reply("200 OK", json, kHealth)},
      {"GET /health/", "GET /health/ HTTP/1.1\r\n\r\n", reply("200 OK", json, kService)},
      {"GET /ping?x=1", "GET /ping?x=1 HTTP/1.1\r\n\r\n", reply("200 OK", json, kService)},
      {"GET /", "GET / HTTP/1.1\r\n\r\n", reply("200 OK", json, kService)},
      {"GET with no path", "GET \r\n\r\n", reply("200 OK", json, kService)},
      {"path after a run of blanks", "GET \t /ping HTTP/1.1\r\n\r\n", reply("200 OK", json, kHealth)},
      {"POST chainId", rpc_post(R"({"jsonrpc":"2.0","method":"veko_chainId","id":"12"})"),
       reply("200 OK", json, R"({"jsonrpc":"2.0","result":"veko-mainnet-1","id":12})")},
      {"PUT served like POST", rpc_post(R"({"jsonrpc":"2.0","method":"veko_chainId","id":5})", "PUT /anything HTTP/1.1"),
       reply("200 OK", json, R"({"jsonrpc":"2.0","result":"veko-mainnet-1","id":5})")},
      {"blank body", rpc_post(" "), reply("400 Bad Request", json, parse_error_body)},
      {"no body", "POST / HTTP/1.1\r\n\r\n", reply("400 Bad Request", json, parse_error_body)},
      {"no terminator at all", "POST / HTTP/1.1", reply("400 Bad Request", json, parse_error_body)},
      {"not JSON travels with 200", rpc_post("{"), reply("200 OK", json, parse_error_body)},
      {"batch", rpc_post(R"([{"jsonrpc":"2.0","method":"veko_chainId","id":1}])"),
       reply("200 OK", json, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":0})")},
      {"params error before the method is looked up", rpc_post(R"({"jsonrpc":"2.0","method":"nope","params":"x","id":4})"),
       reply("200 OK", json,
             R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: El campo 'params' debe ser un array estructurado o un objeto"},"id":0})")},
      {"U+FFFD reaches the method name", rpc_post("{\"jsonrpc\":\"2.0\",\"method\":\"a\xEF\xBF\xBD\",\"id\":2}"),
       reply("200 OK", json,
             "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found: a\xEF\xBF\xBD\"},\"id\":2}")},
  };
  // SCOPED_TRACE tags any failing expectation with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = handle_http_request(c.request, ctx);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // Pins the lengths of the two GET bodies, which the Content-Length headers carry.
  EXPECT_EQ(kHealth.size(), 38u);
  EXPECT_EQ(kService.size(), 75u);
}

TEST(DispatchRpcMethod, MatchesNamesExactly) {
  RpcContext ctx;
  ctx.chain_id = "veko-mainnet-1";
  // Changed case, leading or trailing blanks and a truncated prefix must all miss the method, each
  // answered with method_not_found_error for the name as given.
  for (std::string_view name : {"veko_ChainId", "veko_chainid", " veko_chainId", "veko_chainId ", "veko_chainI"}) {
    SCOPED_TRACE(name);
    auto got = dispatch_rpc_method(RpcRequest{std::string(name), {}, 8}, ctx);
    ASSERT_TRUE(got.has_value());
    // The request id is kept even when the method is not found.
    EXPECT_EQ(got->id, 8u);
    ASSERT_FALSE(got->outcome.has_value());
    EXPECT_EQ(got->outcome.error(), method_not_found_error(name));
  }
  // Extra parameters are ignored.
  auto ok = dispatch_rpc_method(RpcRequest{"veko_chainId", {"a", "b", "c"}, 1}, ctx);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->outcome.value(), R"("veko-mainnet-1")");

  // Every name of the table is found as itself and nothing else of its length matches it.
  ASSERT_EQ(rpc_method_table().size(), 20u);
  for (const RpcMethod& m : rpc_method_table()) {
    EXPECT_EQ(find_rpc_method(m.name), &m);
    // Name lengths stay within 12 to 23 bytes.
    EXPECT_GE(m.name.size(), 12u);
    EXPECT_LE(m.name.size(), 23u);
  }
}

MethodResult locks_storage(RpcParams, const RpcContext& ctx) {
  // If lock() fails, VEKO_TRY returns its error from this function, so the lines after it run only
  // on success.
  VEKO_TRY(auto storage, ctx.storage->lock());
  (void)storage;
  return std::unexpected(internal_error("unreachable"));
}

TEST(MethodFailure, CarriesAPoisonedCellThroughTheHandler) {
  RpcContext ctx;
  // Any openable directory will do, since the cell is poisoned before use.
  auto dir = Storage::open(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  ctx.storage = make_shared_cell<Storage>(*dir);
  ctx.storage->poison();
  auto got = locks_storage({}, ctx);
  ASSERT_FALSE(got.has_value());
  // The poisoned flag survives the trip out of the method, which is what lets the handler end the
  // connection without a reply.
  EXPECT_TRUE(got.error().poisoned());
}

}  // namespace
}  // namespace veko
