/*
 * Tests the strict JSON readers for seed-directory replies and the registration body writer
 * against literal inputs. Tables of accepted texts compare whole typed records, and tables of
 * refused texts only check that nothing is returned. Separate tests push each kept list to its
 * element cap and one element past it, and check nesting just at and just past the depth limit.
 * The body writer is compared byte for byte with fixed text and round-tripped through an
 * order-keeping JSON value.
 */
#include "node/cluster/discovery/discovery_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veko {
namespace {

using Entry = DiscoveryValidatorEntry;
using Strings = std::vector<std::string>;

// Builds depth opening brackets, then as many closing ones: depth 2 gives "[[]]". Wrapped in
// {"x":…}, that adds one level, so 127 reaches exactly 128 levels and 128 reaches 129.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(DiscoveryPayloadReader, ReadsObjectsArraysAndAliases) {
  struct Case {
    std::string_view name;
    std::string text;
    DiscoveryPayload want;
  };
  // A record may be an object or an array in field order, and the two may mix, as the validators
  // list shows. Keys match with their case, so "Peers" is an unknown key and its number 5 is
  // skipped, not type-checked. An unknown key may repeat because its value is never kept.
  const Case kCases[] = {
      {"empty object", "{}", {}},
      {"nulls leave fields absent", R"({"network":null,"peers":null,"validators":null})", {}},
      {"all fields",
       R"({"network":"main","peers":["a:1","b"],"validators":[{"onion":"x.onion:9001","validator_key":"0a","weight":3}]})",
       {"main", Strings{"a:1", "b"}, std::vector<Entry>{{"x.onion:9001", "0a", 3}}}},
      {"other accepted names",
       R"({"validators":[{"peer":"p"},{"address":"a"},{"endpoint":"e"},{"pubkey":"k"},{"id":"i","weight":null}]})",
       {std::nullopt, std::nullopt,
        std::vector<Entry>{{"p", {}, {}}, {"a", {}, {}}, {"e", {}, {}}, {{}, "k", {}}, {{}, "i", {}}}}},
      {"arrays in field order", R"([null, ["a:1"], [["x.onion:9001", "0a1b", 2], {"peer": "y"}]])",
       {std::nullopt, Strings{"a:1"}, std::vector<Entry>{{"x.onion:9001", "0a1b", 2}, {"y", {}, {}}}}},
      {"unknown keys skipped whatever they hold, even twice",
       R"({"extra":{"deep":[1,2.5,{"x":null,"x":true}]},"peers":["a:1"],"extra":"again"})",
       {std::nullopt, Strings{"a:1"}, std::nullopt}},
      {"keys compared with their case", R"({"Peers":5,"PEERS":null})", {}},
      {"space, tab, CR and LF around", " \t\r\n{} \n\r\t", {}},
      {"weight bounds", R"({"validators":[{"weight":0},{"weight":18446744073709551615}]})",
       {std::nullopt, std::nullopt, std::vector<Entry>{{{}, {}, 0}, {{}, {}, UINT64_MAX}}}},
      {"nesting of 128 levels", R"({"x":)" + nested_arrays(127) + "}", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = read_discovery_payload(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DiscoveryPayloadReader, RefusesTheWholeReply) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // A null value still counts as giving the field, so null followed by an alias is a duplicate. A
  // weight must be a bare integer literal: 1.0, 1e2 and 1E0 are refused even though their values
  // are whole, and 2^64 no longer fits. Array records must have exactly three fields. Only space,
  // tab, CR and LF may surround the value.
  const Case kCases[] = {
      {"one field under two of its names", R"({"validators":[{"onion":"a","peer":"b"}]})"},
      {"key and alias, the first null", R"({"validators":[{"onion":null,"peer":"b"}]})"},
      {"one key twice", R"({"peers":["a"],"peers":["b"]})"},
      {"key twice, both null", R"({"network":null,"network":null})"},
      {"weight -1", R"({"validators":[{"weight":-1}]})"},
      {"weight 1.5", R"({"validators":[{"weight":1.5}]})"},
      {"weight 1.0", R"({"validators":[{"weight":1.0}]})"},
      {"weight 1e2", R"({"validators":[{"weight":1e2}]})"},
      {"weight 1E0", R"({"validators":[{"weight":1E0}]})"},
      {"weight 2^64", R"({"validators":[{"weight":18446744073709551616}]})"},
      {"weight as text", R"({"validators":[{"weight":"1"}]})"},
      {"null inside peers", R"({"peers":["a:1",null]})"},
      {"number inside peers", R"({"peers":["a:1",5]})"},
      {"string where the array is due", R"({"peers":"a:1"})"},
      {"object where the array is due", R"({"peers":{}})"},
      {"null entry", R"({"validators":[null]})"},
      {"entry array of 2", R"({"validators":[["x.onion:9001","0a1b"]]})"},
      {"entry array of 4", R"({"validators":[["x.onion:9001","0a1b",2,null]]})"},
      {"payload array of 2", R"([null,null])"},
      {"payload array of 4", R"([null,null,null,null])"},
      {"empty array", "[]"},
      {"network a number", R"({"network":5})"},
      {"onion a boolean", R"({"validators":[{"onion":true}]})"},
      {"null reply", "null"},
      {"empty text", ""},
      {"only white space", " \n"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"form feed around", "\f{}"},
      {"no-break space around", "{}\xC2\xA0"},
      {"second value", "{}{}"},
      {"trailing text", "{} x"},
      {"comment", "/* c */{}"},
      {"trailing comma", R"({"peers":["a"],})"},
      {"raw control character in a string", "{\"network\":\"a\x01\"}"},
      {"lone surrogate escape", R"({"network":"\ud800"})"},
      {"nesting of 129 levels", R"({"x":)" + nested_arrays(128) + "}"},
      {"deep nesting under a skipped key", R"({"x":)" + std::string(100000, '[')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_discovery_payload(c.text).has_value());
  }
}

// Lists are bounded before they grow: 50,000 elements read, one more does not.
TEST(DiscoveryPayloadReader, ListsHoldAtMost50000Elements) {
  // Joins n copies of item with commas inside brackets, so ("{}", 2) gives "[{},{}]".
  const auto list = [](std::string_view item, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      out += item;
    }
    return out + "]";
  };
  // The cap is checked for both an empty object entry and a full three-field array entry, so both
  // record forms count toward it.
  for (std::string_view item : {R"({})", R"(["x:1","0a",1])"}) {
    SCOPED_TRACE(item);
    auto full = read_discovery_payload(R"({"validators":)" + list(item, kSeedMaxListEntries) + "}");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->validators->size(), kSeedMaxListEntries);
    EXPECT_FALSE(read_discovery_payload(R"({"validators":)" + list(item, kSeedMaxListEntries + 1) + "}").has_value());
  }
  EXPECT_EQ(read_discovery_payload(R"({"peers":)" + list(R"("")", kSeedMaxListEntries) + "}")->peers->size(),
            kSeedMaxListEntries);
  EXPECT_FALSE(read_discovery_payload(R"({"peers":)" + list(R"("")", kSeedMaxListEntries + 1) + "}").has_value());
  EXPECT_EQ(read_string_array(list(R"("a")", kSeedMaxListEntries))->size(), kSeedMaxListEntries);
  EXPECT_FALSE(read_string_array(list(R"("a")", kSeedMaxListEntries + 1)).has_value());
  EXPECT_FALSE(read_discovery_tx_payload(R"({"transactions":)" + list("{}", kSeedMaxListEntries + 1) + "}").has_value());
  // A skipped value is not kept, so it has no such bound.
  EXPECT_TRUE(read_discovery_payload(R"({"other":)" + list("{}", kSeedMaxListEntries + 1) + "}").has_value());
}

TEST(DiscoveryTxPayloadReader, ReadsAndRefuses) {
  // An integer amount such as -3 is stored as the double -3.0. A five-element array is a full
  // transaction record. A null tx_hash leaves the field absent.
  auto got = read_discovery_tx_payload(
      R"({"transactions":[{"raw_tx":"00ff","amount":1.5},["h","r","f","t",2],{"amount":-3,"tx_hash":null}]})");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->transactions.has_value());
  const std::vector<DiscoveryPendingTx> want{
      {{}, "00ff", {}, {}, 1.5}, {"h", "r", "f", "t", 2.0}, {{}, {}, {}, {}, -3.0}};
  EXPECT_EQ(*got->transactions, want);

  EXPECT_EQ(read_discovery_tx_payload("{}"), DiscoveryTxPayload{});
  EXPECT_EQ(read_discovery_tx_payload(R"({"transactions":null})"), DiscoveryTxPayload{});
  // The root as a one-field array makes transactions present but empty, unlike "{}", where the
  // field stays absent.
  EXPECT_EQ(read_discovery_tx_payload(R"([[]])"), DiscoveryTxPayload{std::vector<DiscoveryPendingTx>{}});
  // Refused here are an array record one field short, an amount given as text, an object where the
  // list is due, a root array of two, and a leading byte-order mark.
  for (std::string_view bad : {R"({"transactions":[["h","r","f","t"]]})", R"({"transactions":[{"amount":"1"}]})",
                               R"({"transactions":{}})", R"([null,null])", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_discovery_tx_payload(bad).has_value());
  }
}

TEST(StringArrayReader, OnlyStrings) {
  EXPECT_EQ(read_string_array(R"( ["a:1", "b"] )"), (Strings{"a:1", "b"}));
  EXPECT_EQ(read_string_array("[]"), Strings{});
  // Refused here are null, number and nested-array elements, an object or bare string at the root,
  // and a second value after the array.
  for (std::string_view bad : {R"(["a",null])", R"(["a",1])", R"(["a",["b"]])", "{}", R"("a")", "[] []"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_string_array(bad).has_value());
  }
}

TEST(RegistrationBody, CompactJsonInFieldOrder) {
  const std::string body = registration_body("abc.onion:9001", "0a1b", 1);
  EXPECT_EQ(body, R"({"onion":"abc.onion:9001","validator_key":"0a1b","weight":1})");
  // The 60 bytes confirm that no spaces or newlines are added between tokens.
  EXPECT_EQ(body.size(), 60u);

  // Expected text from Python: json.dumps(..., separators=(',', ':'), ensure_ascii=False).
  const std::string odd = registration_body("a\"b\\c\nd\x01" "e\x7f \xC3\xB1", "k", UINT64_MAX);
  EXPECT_EQ(odd, "{\"onion\":\"a\\\"b\\\\c\\nd\\u0001e\x7f \xC3\xB1\",\"validator_key\":\"k\","
                 "\"weight\":18446744073709551615}");

  // The direct way reads the body back and writes it again; that must not change a byte.
  for (const std::string& b : {body, odd}) {
    EXPECT_EQ(nlohmann::ordered_json::parse(b).dump(), b);
  }
}

}  // namespace
}  // namespace veko
