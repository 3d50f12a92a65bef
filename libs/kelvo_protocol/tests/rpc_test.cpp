#include "kelvo_protocol/rpc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

template <class T>
std::string read_error(const std::string& text) {
  try {
    (void)from_json_text<T>(text);
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(JsonRpcRequest, ReadsAndWritesBackInTableOrder) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"no jsonrpc", R"({"id":1,"method":"m"})", R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})"},
      {"other version kept", R"({"jsonrpc":"1.0","method":"m"})",
       R"({"jsonrpc":"1.0","id":null,"method":"m","params":null})"},
      {"null params", R"({"method":"m","params":null,"id":"x"})",
       R"({"jsonrpc":"2.0","id":"x","method":"m","params":null})"},
      {"unknown key dropped", R"({"method":"m","extra":[1],"params":{"a":1}})",
       R"({"jsonrpc":"2.0","id":null,"method":"m","params":{"a":1}})"},
      {"object id", R"({"method":"m","id":{"k":[true]}})",
       R"({"jsonrpc":"2.0","id":{"k":[true]},"method":"m","params":null})"},
      {"float id", R"({"method":"m","id":1.5})", R"({"jsonrpc":"2.0","id":1.5,"method":"m","params":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_string(from_json_text<JsonRpcRequest>(c.in)), c.out) << c.name;
  }
}

TEST(JsonRpcEnvelope, RefusalsNameTheKeyOrRecord) {
  EXPECT_EQ(read_error<JsonRpcRequest>(R"({"method":"a","method":"b"})"), "duplicate field `method`");
  EXPECT_EQ(read_error<JsonRpcRequest>(R"({"id":1})"), "missing field `method`");
  EXPECT_EQ(read_error<JsonRpcRequest>(R"("hello")"),
            "invalid type: string \"hello\", expected struct JsonRpcRequest");
  EXPECT_EQ(read_error<JsonRpcResponse>(R"({"id":1,"result":1})"), "missing field `jsonrpc`");
  EXPECT_EQ(read_error<JsonRpcNotification>(R"({"method":"m"})"), "missing field `params`");
}

TEST(JsonRpcEnvelope, ResponsesAndErrorsLeaveOutAbsentMembers) {
  auto response = from_json_text<JsonRpcResponse>(R"({"jsonrpc":"2.0","id":3,"result":null})");
  EXPECT_FALSE(response.result.has_value());
  EXPECT_EQ(to_json_string(response), R"({"jsonrpc":"2.0","id":3})");
  EXPECT_EQ(to_json_string(JsonRpcError{-32601, "Method not found", std::nullopt}),
            R"({"code":-32601,"message":"Method not found"})");
  auto note = from_json_text<JsonRpcNotification>(R"({"method":"m","params":null})");
  EXPECT_EQ(to_json_string(note), R"({"jsonrpc":"2.0","method":"m","params":null})");
  EXPECT_EQ(to_json_string(parse_error_response("bad")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: bad"}})");
}

}  // namespace
}  // namespace kelvo_protocol
