/*
 * Tests the HTTP request assembler. A table of read sequences, each followed by the client
 * closing, goes through assemble_http_request. Each sequence must yield either the exact request
 * text or a RequestReadError of a given kind. Further tests drive HttpRequestAssembler directly to
 * check how much it asks to read next, and trickle requests one byte at a time to check the
 * terminator search across reads. The last test calls parse_content_length on header text alone.
 */
#include "rpc/http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veko {
namespace {

using Kind = RequestReadError::Kind;

// One scenario: the reads arrive in this order and the stream then ends. When want_error is set it
// decides the outcome and want_text is left empty.
struct Case {
  std::string_view name;
  std::vector<std::string> reads;  // then the client closes
  std::string want_text;           // when want_error is unset
  std::optional<Kind> want_error = std::nullopt;
};

// The views point into `reads`, which stays alive for the whole call, so no copies of the read
// texts are needed.
std::expected<std::string, RequestReadError> run(const std::vector<std::string>& reads) {
  std::vector<std::string_view> views(reads.begin(), reads.end());
  return assemble_http_request(views);
}

// Each of `length_lines` must already end in CR LF; the extra CR LF is the blank line that ends
// the header. For example, post("Content-Length: 2\r\n", "{}") gives "POST /
// HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}".
std::string post(std::string_view length_lines, std::string_view body) {
  return "POST / HTTP/1.1\r\n" + std::string(length_lines) + "\r\n" + std::string(body);
}

TEST(ReadHttpRequest, AssemblesOneRequestOrFailsWithItsKind) {
  // A request line plus one header line, 65,600 bytes of 'a' long. Cases split it at byte 65,536
  // so that the first read ends exactly at that size, which the success case accepts while a
  // single 65,537-byte read is refused.
  const std::string big_header = "POST / HTTP/1.1\r\nX: " + std::string(65'600, 'a') + "\r\n";
  // Successes come first, then failures. An expected text shorter than the reads shows where the
  // assembler stops: bytes past the body (EXTRA, a pipelined GET) are dropped, and any body after
  // a GET or OPTIONS header is never read.
  const Case cases[] = {
      {"GET stops at the terminator", {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"}, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET body never read",
       {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
       "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n"},
      {"OPTIONS ignores a broken length", {"OPTIONS / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
       "OPTIONS / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"lower-case get has a body", {"get / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"},
       "get / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"},
      {"body across reads", {post("Content-Length: 7\r\n", "{\"a\""), ":1}"}, post("Content-Length: 7\r\n", "{\"a\":1}")},
      {"terminator split across reads", {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r", "\n{}"},
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"},
      {"LF LF terminator", {"POST / HTTP/1.1\nContent-Length: 2\n\n{}"}, "POST / HTTP/1.1\nContent-Length: 2\n\n{}"},
      // In one buffer CR LF CR LF wins over an earlier LF LF, so the length after the LF LF counts.
      {"CR LF CR LF wins in one buffer", {"POST / HTTP/1.1\n\nContent-Length: 3\r\n\r\nabcEXTRA"},
       "POST / HTTP/1.1\n\nContent-Length: 3\r\n\r\nabc"},
      // Once a read has found LF LF the header part ends there.
      {"LF LF found first stops", {"POST / HTTP/1.1\n\n", "Content-Length: 3\r\n\r\nabc"}, "POST / HTTP/1.1\n\n"},
      {"pipelined second request dropped", {post("Content-Length: 2\r\n", "{}GET / HTTP/1.1\r\n\r\n")},
       post("Content-Length: 2\r\n", "{}")},
      {"no length is an empty body", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello"},
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"plus sign", {post("Content-Length: +5\r\n", "hello")}, post("Content-Length: +5\r\n", "hello")},
      {"name in any case, value trimmed", {post("content-LENGTH :\xC2\xA0 2 \r\n", "{}")},
       post("content-LENGTH :\xC2\xA0 2 \r\n", "{}")},
      {"equal repeats", {post("Content-Length: 2\r\nContent-Length: 02\r\n", "{}")},
       post("Content-Length: 2\r\nContent-Length: 02\r\n", "{}")},
      {"ill-formed UTF-8 replaced", {post("Content-Length: 3\r\n", "a\xFF" "b")},
       post("Content-Length: 3\r\n", "a\xEF\xBF\xBD" "b")},
      {"header at the limit still read",
       {big_header.substr(0, 65'536), big_header.substr(65'536) + "Content-Length: 0\r\n\r\n"},
       big_header + "Content-Length: 0\r\n\r\n"},

      {"nothing sent", {}, "", Kind::kClosedBeforeRequest},
      {"partial header", {"GET / HTTP/1.1\r\n"}, "", Kind::kIncomplete},
      {"short body", {post("Content-Length: 10\r\n", "12345")}, "", Kind::kIncomplete},
      {"70,000 header bytes", {std::string(70'000, 'a')}, "", Kind::kHeaderTooLarge},
      {"header of 65,537 bytes then more", {std::string(65'537, 'a'), "\r\n\r\n"}, "", Kind::kHeaderTooLarge},
      {"minus one", {post("Content-Length: -1\r\n", "")}, "", Kind::kInvalidContentLength},
      {"letters", {post("Content-Length: abc\r\n", "")}, "", Kind::kInvalidContentLength},
      {"empty value", {post("Content-Length:\r\n", "")}, "", Kind::kInvalidContentLength},
      {"lone sign", {post("Content-Length: +\r\n", "")}, "", Kind::kInvalidContentLength},
      {"inner blank", {post("Content-Length: 1 2\r\n", "")}, "", Kind::kInvalidContentLength},
      {"u64 overflow", {post("Content-Length: 18446744073709551616\r\n", "")}, "", Kind::kInvalidContentLength},
      {"two different values", {post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!")}, "",
       Kind::kInvalidContentLength},
      {"16 MiB + 1", {post("Content-Length: 16777217\r\n", "")}, "", Kind::kPayloadTooLarge},
      {"largest u64", {post("Content-Length: 18446744073709551615\r\n", "")}, "", Kind::kPayloadTooLarge},
      {"header plus 16 MiB above the total",
       {big_header.substr(0, 65'536), big_header.substr(65'536) + "Content-Length: 16777216\r\n\r\n"}, "",
       Kind::kPayloadTooLarge},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace labels any failure with its case name.
    SCOPED_TRACE(c.name);
    auto got = run(c.reads);
    if (c.want_error) {
      // On an unexpected success, the first 80 bytes of the assembled text are printed to show
      // what was accepted.
      ASSERT_FALSE(got.has_value()) << got->substr(0, 80);
      EXPECT_EQ(got.error().kind(), *c.want_error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want_text);
    }
  }
}

// Before the header is complete the assembler asks for a full kHttpReadChunk. Once Content-Length
// is known it asks only for the body bytes still missing.
TEST(ReadHttpRequest, AsksOnlyForWhatTheBodyLacks) {
  HttpRequestAssembler a;
  ASSERT_EQ(a.next_read_size().value(), kHttpReadChunk);
  const std::string head = post("Content-Length: 10000\r\n", std::string(100, 'x'));
  // append returns false while the request is not yet complete.
  ASSERT_EQ(a.append(as_bytes(head)).value(), false);
  EXPECT_EQ(a.next_read_size().value(), kHttpReadChunk);
  const std::string chunk(kHttpReadChunk, 'y');
  ASSERT_EQ(a.append(as_bytes(chunk)).value(), false);
  // Worked example: a body of 10,000 bytes with 100 in the first read and kHttpReadChunk in the
  // second leaves 10,000 − 100 − kHttpReadChunk still to ask for.
  EXPECT_EQ(a.next_read_size().value(), 10'000u - 100u - kHttpReadChunk);
  // Closing with the body short gives kIncomplete rather than a partial request.
  EXPECT_EQ(a.end_of_stream().kind(), Kind::kIncomplete);
}

TEST(ReadHttpRequest, FindsTheTerminatorWhenTrickledOneByteAtATime) {
  const std::string request = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<std::string> reads;
  // One read per byte, so the CR LF CR LF terminator can only ever be found across read
  // boundaries.
  for (char c : request) reads.emplace_back(1, c);
  auto got = run(reads);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, request);

  // A lone LF LF reached one byte at a time is found as soon as its second LF arrives.
  reads.clear();
  // Here an LF LF precedes the CR LF CR LF. Fed byte by byte, the result stops at the LF LF, as in
  // the two-read "LF LF found first stops" case and unlike the one-buffer case.
  for (char c : std::string("PUT / HTTP/1.1\n\nContent-Length: 5\r\n\r\nhello")) reads.emplace_back(1, c);
  got = run(reads);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "PUT / HTTP/1.1\n\n");
}

// Header text only, with no terminator or body. Names must match as a whole word, so
// X-Content-Length does not count.
TEST(ParseContentLength, ReadsTheHeaderText) {
  // A header with no Content-Length line gives 0, which is why chunked requests come out with an
  // empty body above.
  EXPECT_EQ(parse_content_length("POST / HTTP/1.1\r\nHost: a").value(), 0u);
  EXPECT_EQ(parse_content_length("POST / HTTP/1.1\r\nContent-Length: 12").value(), 12u);
  EXPECT_EQ(parse_content_length("POST / HTTP/1.1\nX-Content-Length: 5\nContent-Length: 3").value(), 3u);
  // Only the first colon splits; a colon inside the value makes it invalid.
  EXPECT_FALSE(parse_content_length("Content-Length: 1:2").has_value());
  // A line without a colon (the request line) is skipped, whatever it holds.
  EXPECT_EQ(parse_content_length("Content-Length 5\r\nA: b").value(), 0u);
}

}  // namespace
}  // namespace veko
