/*
 * Tests the envelope reader and writer, each as a table of cases run with the case name as a
 * scoped trace. Bodies come from call, which supplies the version and method "m" and leaves the
 * caller to close the object, and from nested and with_empty_arrays, which sit exactly on either
 * side of the depth and value limits. Refusal cases are ordered to show which check answers first.
 */
#include "rpc/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace veko {
namespace {

// The tail must supply the closing brace, so it can add members such as "id" or "params", or
// trailing text after the object.
std::string call(std::string_view tail) { return std::string(R"({"jsonrpc":"2.0","method":"m")") + std::string(tail); }

// A call of 4 + n values: the object, its two texts, "params" holding n empty arrays.
std::string with_empty_arrays(std::size_t n) {
  std::string items;
  // Each array takes two bytes and each one after the first also takes a comma, so 3 * n bytes
  // always suffice.
  items.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i) items += i == 0 ? "[]" : ",[]";
  // For n = 262,140 the body holds 4 + 262,140 = 262,144 values, the most accepted; n = 262,141 is
  // one over.
  return call(R"(,"params":[)" + items + "]}");
}

struct IdCase {
  std::string_view name;
  std::string body;
  std::uint64_t want;
};

// An unusable id reads as 0 instead of refusing the call. Only a decimal text or a non-negative
// integer within 64 bits gives a value; 2.0 and 1e3 are kept as floats by the reader and so read
// as 0.
TEST(ParseJsonRpcRequest, IdIsReadOrZeroButNeverARefusal) {
  const IdCase cases[] = {
      {"string of digits", call(R"(,"id":"12"})"), 12},
      {"plus sign", call(R"(,"id":"+7"})"), 7},
      {"largest u64 text", call(R"(,"id":"18446744073709551615"})"), UINT64_MAX},
      {"u64 text overflow", call(R"(,"id":"18446744073709551616"})"), 0},
      {"text with blank", call(R"(,"id":" 7"})"), 0},
      {"negative text", call(R"(,"id":"-1"})"), 0},
      {"empty text", call(R"(,"id":""})"), 0},
      {"not a number", call(R"(,"id":"abc"})"), 0},
      {"integer", call(R"(,"id":42})"), 42},
      {"largest u64", call(R"(,"id":18446744073709551615})"), UINT64_MAX},
      {"above u64", call(R"(,"id":18446744073709551616})"), 0},
      {"fraction", call(R"(,"id":1.5})"), 0},
      {"negative", call(R"(,"id":-3})"), 0},
      {"exponent", call(R"(,"id":1e3})"), 0},
      {"integral float", call(R"(,"id":2.0})"), 0},
      {"null", call(R"(,"id":null})"), 0},
      {"boolean", call(R"(,"id":true})"), 0},
      {"array", call(R"(,"id":[1]})"), 0},
      {"object", call(R"(,"id":{"a":1}})"), 0},
      {"missing", call("}"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_jsonrpc_request(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->id, c.want);
    EXPECT_EQ(got->method, "m");
  }
}

struct ParamsCase {
  std::string_view name;
  std::string body;
  std::vector<std::string> want;
};

// For object params, names compare as bytes: B (0x42) before a and b, and é (0xC3 0xA9) last, so
// {b:1, é:2, B:3, a:4} gives 3, 4, 1, 2. Floats print as the writer prints them (1e3 becomes
// 1000.0), and U+007F is not escaped while U+0001 and U+001F are.
TEST(ParseJsonRpcRequest, ParamsBecomeTexts) {
  const ParamsCase cases[] = {
      {"missing", call("}"), {}},
      {"null", call(R"(,"params":null})"), {}},
      {"empty array", call(R"(,"params":[]})"), {}},
      {"every kind", call(R"(,"params":[1,"two",true,null,[3],{"k":"v"},false]})"),
       {"1", "two", "true", "null", "[3]", R"({"k":"v"})", "false"}},
      {"object by member name", call(R"(,"params":{"b":"x","a":"y"}})"), {"y", "x"}},
      // Byte order of member names: upper case before lower case, and UTF-8 after ASCII.
      {"byte order of names", call(R"(,"params":{"b":1,"\u00e9":2,"B":3,"a":4}})"), {"3", "4", "1", "2"}},
      // Expected forms from Python's repr, an independent shortest round-trip printer.
      {"numbers", call(R"(,"params":[1.5,1e3,12345678901234567890123,0.1,1e300,-7,18446744073709551615]})"),
       {"1.5", "1000.0", "1.2345678901234568e+22", "0.1", "1e+300", "-7", "18446744073709551615"}},
      {"string escapes undone", call(R"(,"params":["a\"b\\c\u00e9\n"]})"), {"a\"b\\c\xC3\xA9\n"}},
      {"nested sorted and compact", call(R"(,"params":[ { "z" : { "b" : 1 , "a" : [ {"d":"é","c":"\n"} ] } } ]})"),
       {R"({"z":{"a":[{"c":"\n","d":"é"}],"b":1}})"}},
      {"control characters escaped", call(R"(,"params":[["\u0001\t\u001f\u007f"]]})"),
       {"[\"\\u0001\\t\\u001f\x7F\"]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_jsonrpc_request(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->params, c.want);
  }
}

struct RefusalCase {
  std::string_view name;
  std::string body;
  RpcError want;
};

// nested(128) is the call object plus 127 arrays, 128 containers, the first count refused.
std::string nested(int depth) {
  // `depth` containers in all: the call object and depth - 1 arrays inside "params".
  return call(R"(,"params":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}");
}

// Parse defects come first (empty after trimming Unicode white space, ill-formed, too deep, too
// many values, number out of range, lone surrogate). Then come shape defects (not an object,
// batches included; version not exactly "2.0"; method not a non-empty string), and last a params
// value that is neither null, array nor object.
TEST(ParseJsonRpcRequest, RefusesInTheOrderOfTheChecks) {
  const RpcError params_error{-32602, "Invalid params: El campo 'params' debe ser un array estructurado o un objeto"};
  const RefusalCase cases[] = {
      {"empty", "", parse_error()},
      {"white space only", " \t\r\n\xC2\xA0\xE3\x80\x80", parse_error()},
      {"not JSON", "{", parse_error()},
      {"trailing text", call("} x"), parse_error()},
      {"two values", call("}") + call("}"), parse_error()},
      {"128 nested containers", nested(128), parse_error()},
      {"far deeper", nested(100000), parse_error()},
      {"262,145 values", with_empty_arrays(262'141), parse_error()},
      {"number overflow", call(R"(,"params":[1e400]})"), parse_error()},
      {"lone surrogate", call(R"(,"params":["\ud800"]})"), parse_error()},
      {"batch", fmt::format("[{}]", call(R"(,"id":1})")), invalid_request_error()},
      {"string", R"("call")", invalid_request_error()},
      {"number", "5", invalid_request_error()},
      {"null", "null", invalid_request_error()},
      {"version missing", R"({"method":"m"})", invalid_request_error()},
      {"version as number", R"({"jsonrpc":2.0,"method":"m"})", invalid_request_error()},
      {"version with blank", R"({"jsonrpc":"2.0 ","method":"m"})", invalid_request_error()},
      {"version 1.0", R"({"jsonrpc":"1.0","method":"m"})", invalid_request_error()},
      {"method missing", R"({"jsonrpc":"2.0"})", invalid_request_error()},
      {"method empty", R"({"jsonrpc":"2.0","method":""})", invalid_request_error()},
      {"method not a string", R"({"jsonrpc":"2.0","method":7})", invalid_request_error()},
      {"params string", call(R"(,"params":"x"})"), params_error},
      {"params number", call(R"(,"params":5})"), params_error},
      {"params boolean", call(R"(,"params":false})"), params_error},
      // The version check comes before the params check.
      {"bad version and params", R"({"jsonrpc":"1","method":"m","params":"x"})", invalid_request_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_jsonrpc_request(c.body);
    ASSERT_FALSE(got.has_value());
    // RpcError compares code and message, so the params detail text must match word for word.
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(ParseJsonRpcRequest, AcceptsTheDeepestAllowedNestingAndKeepsLastDuplicate) {
  // nested(127) is one container under the limit: params is 126 arrays deep, so its single element
  // is the 125 arrays inside it (127 minus the call object and params itself).
  auto deep = parse_jsonrpc_request(nested(127));
  ASSERT_TRUE(deep.has_value());
  ASSERT_EQ(deep->params.size(), 1u);
  EXPECT_EQ(deep->params[0], std::string(125, '[') + std::string(125, ']'));

  auto widest = parse_jsonrpc_request(with_empty_arrays(262'140));  // 262,144 values
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ(widest->params.size(), 262'140u);

  // Repeated members keep their last value, so version 2.0, method b and id 2 are read. The next
  // line swaps the versions so that 1.0 comes last, and the call is refused.
  auto dup = parse_jsonrpc_request(R"({"jsonrpc":"1.0","jsonrpc":"2.0","method":"a","method":"b","id":1,"id":2})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->method, "b");
  EXPECT_EQ(dup->id, 2u);
  EXPECT_FALSE(parse_jsonrpc_request(R"({"jsonrpc":"2.0","jsonrpc":"1.0","method":"a"})").has_value());

  // Method names are kept exactly; other members are ignored; Unicode white space is trimmed.
  auto exact = parse_jsonrpc_request("\xC2\xA0" R"({"jsonrpc":"2.0","method":" veko_ChainId ","extra":[1]})" "\xE2\x80\xA8");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->method, " veko_ChainId ");
}

// For 63 a's then ñ (C3 B1), byte 64 is B1, a continuation byte, so the cut steps back to 63,
// where C3 starts a character.
TEST(MethodNotFoundError, EchoesAtMost64BytesOfTheName) {
  EXPECT_EQ(method_not_found_error("veko_nope").message, "Method not found: veko_nope");
  EXPECT_EQ(method_not_found_error(std::string(16 << 20, 'x')).message, "Method not found: " + std::string(64, 'x'));
  // Never cut inside a character: 63 ASCII bytes and a two-byte letter keep only the 63.
  EXPECT_EQ(method_not_found_error(std::string(63, 'a') + "\xC3\xB1zz").message, "Method not found: " + std::string(63, 'a'));
}

// Bodies are byte-exact: the result text is spliced in as given, and ids print as unsigned
// decimals. Messages are escaped as JSON strings with non-ASCII kept as UTF-8, and the ill-formed
// byte 0xFF becomes U+FFFD, bytes EF BF BD.
TEST(SerializeRpcResponse, WritesTheExactBodies) {
  struct Case {
    std::string_view name;
    RpcResponse response;
    std::string_view want;
  };
  const Case cases[] = {
      {"result inserted unchanged", rpc_result_response(12, R"("veko-mainnet-1")"),
       R"({"jsonrpc":"2.0","result":"veko-mainnet-1","id":12})"},
      {"null result", rpc_result_response(0, "null"), R"({"jsonrpc":"2.0","result":null,"id":0})"},
      {"largest id", rpc_result_response(UINT64_MAX, "[]"), R"({"jsonrpc":"2.0","result":[],"id":18446744073709551615})"},
      {"blank body", rpc_error_response(0, parse_error()),
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})"},
      {"accents stay UTF-8", rpc_error_response(3, invalid_params_error("Dirección Hash512 inválida")),
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: Dirección Hash512 inválida"},"id":3})"},
      {"quotes and controls escaped", rpc_error_response(1, method_not_found_error("a\"b\\c\n\x01")),
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: a\"b\\c\n\u0001"},"id":1})"},
      {"internal", rpc_error_response(9, internal_error("x")),
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: x"},"id":9})"},
      {"ill-formed UTF-8 replaced", rpc_error_response(0, RpcError{-1, "\xFF"}),
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-1,\"message\":\"\xEF\xBF\xBD\"},\"id\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_rpc_response(c.response), c.want);
  }
}

}  // namespace
}  // namespace veko
