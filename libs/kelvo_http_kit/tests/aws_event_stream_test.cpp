#include <gtest/gtest.h>

#include <zlib.h>

#include "kelvo_base/error.hpp"
#include "kelvo_http_kit/aws_event_stream.hpp"

namespace {

using namespace kelvo_http_kit;

std::string message(std::string_view payload = R"({"delta":{"text":"hi"}})") {
  return encode_event_stream_message({{":event-type", "contentBlockDelta"}, {":message-type", "event"}}, payload);
}

std::string error_of(std::string bytes) {
  EventStreamDecoder decoder;
  try {
    decoder.push(bytes);
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "";
}

// A message with a raw header block, both checksums correct.
std::string with_headers(std::string block, std::string payload = "") {
  auto put32 = [](std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
  };
  auto crc = [](const std::string& b) {
    return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
  };
  std::string out;
  put32(out, static_cast<std::uint32_t>(16 + block.size() + payload.size()));
  put32(out, static_cast<std::uint32_t>(block.size()));
  put32(out, crc(out));
  out += block + payload;
  put32(out, crc(out));
  return out;
}

TEST(EventStream, ByteByByteAndBatched) {
  std::string m = message();
  EventStreamDecoder decoder;
  for (std::size_t i = 0; i + 1 < m.size(); ++i) ASSERT_TRUE(decoder.push(m.substr(i, 1)).empty()) << i;
  auto frames = decoder.push(m.substr(m.size() - 1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, R"({"delta":{"text":"hi"}})");
  EXPECT_EQ(frames[0].headers.at(":event-type"), "contentBlockDelta");
  EXPECT_TRUE(decoder.empty());

  EventStreamDecoder batch;
  auto two = batch.push(m + message("{}") + m.substr(0, 5));
  EXPECT_EQ(two.size(), 2u);
  EXPECT_FALSE(batch.empty());
  EXPECT_EQ(EventStreamDecoder().push(encode_event_stream_message({}, "")).size(), 1u);  // 16 bytes is valid
}

TEST(EventStream, BadMessages) {
  std::string m = message();
  std::string short_len = m;
  short_len[3] = 15;
  EXPECT_EQ(error_of(short_len), "invalid AWS EventStream frame length: 15");
  std::string flipped_payload = m;
  flipped_payload[m.size() - 6] ^= 1;
  EXPECT_EQ(error_of(flipped_payload), "AWS EventStream message CRC32 mismatch");
  std::string flipped_header_len = m;
  flipped_header_len[7] ^= 1;
  EXPECT_EQ(error_of(flipped_header_len), "AWS EventStream prelude CRC32 mismatch");
  std::string i32 = std::string("\x01") + "a" + "\x04" + std::string("\x00\x00\x00", 3);
  EXPECT_EQ(error_of(with_headers(i32)), "truncated i32 header");
  EXPECT_EQ(error_of(with_headers(std::string("\x01") + "a" + "\x0a")), "unsupported EventStream header type 10");
}

TEST(EventStream, HeaderTypes) {
  std::string block;
  auto name = [&](std::string n, char type) {
    block += static_cast<char>(n.size());
    block += n;
    block += type;
  };
  name("t", 0);
  name("f", 1);
  name("b", 2);
  block += 'x';
  name("s", 3);
  block += std::string(2, 'x');
  name("i", 4);
  block += std::string(4, 'x');
  name("l", 5);
  block += std::string(8, 'x');
  name("y", 6);
  block += std::string("\x00\x02", 2) + "zz";
  name("ts", 8);
  block += std::string(8, 'x');
  name("u", 9);
  block += std::string(16, 'x');
  name(":event-type", 7);
  block += std::string("\x00\x01", 2) + "a";
  name(":event-type", 7);
  block += std::string("\x00\x01", 2) + "b";
  auto frames = EventStreamDecoder().push(with_headers(block, "p"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].headers, (std::map<std::string, std::string>{{":event-type", "b"}}));
  EXPECT_EQ(frames[0].payload, "p");
}

}  // namespace
