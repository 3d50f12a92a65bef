/*
 * Checks the helpers that read loosely shaped provider JSON, the decoding and redaction of HTTP
 * errors, and the text rendered for a search. Inputs are literals and results are compared
 * directly, so no server or runtime is involved. Most parsing tests are tables whose loops print
 * the raw input on failure, which identifies the failing row. The rendering tests fix exact
 * spacing and cut positions, so a change in layout must be made here too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_web_search/http.hpp"
#include "kelvo_web_search/parse.hpp"
#include "kelvo_web_search/render.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_web_search::WebSearchResponse;
using kelvo_web_search::WebSearchResult;
using kelvo_web_search::WebSearchUsage;
namespace parse = kelvo_web_search::parse;
namespace render = kelvo_web_search::render;
namespace http = kelvo_web_search::http;

// Serializes the whole record so that one comparison covers each field and the key order; "none"
// stands for no usage found.
std::string usage_text(std::string_view raw) {
  std::optional<WebSearchUsage> usage = parse::usage_from_raw(parse_json(raw));
  return usage ? kelvo_base::to_json_string(*usage) : "none";
}

TEST(WebSearchParse, UsageFromEverySpelling) {
  struct Case {
    const char* raw;
    const char* usage;
  };
  // Provider metadata keeps the raw usage value whatever its shape, even the bare number 2. In the
  // array row the valid counts add up to 1 + 2 = 3, while the negative count and the entry without
  // one add nothing. In the last usage row 4294967296 is one above the 32-bit maximum, so requests
  // stays null, but the input tokens beside it are still read.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"costUsd":0.01}})",
       R"({"requests":null,"input_tokens":3,"output_tokens":4,"cost_usd":0.01,)"
       R"("provider_metadata":{"prompt_tokens":3,"completion_tokens":4,"costUsd":0.01}})"},
      {R"({"creditsUsed":2})",
       R"({"requests":2,"input_tokens":null,"output_tokens":null,"cost_usd":null,"provider_metadata":2})"},
      {R"({"usage":[{"count":1},{"count":2},{"count":-1},{"other":9}]})",
       R"({"requests":3,"input_tokens":null,"output_tokens":null,"cost_usd":null,)"
       R"("provider_metadata":[{"count":1},{"count":2},{"count":-1},{"other":9}]})"},
      // A present key with an unusable value is not skipped for the next.
      {R"({"usage":{"searches":"many","requests":5}})",
       R"({"requests":null,"input_tokens":null,"output_tokens":null,"cost_usd":null,)"
       R"("provider_metadata":{"searches":"many","requests":5}})"},
      {R"({"usage_info":{"num_searches":4294967296,"inputTokens":1}})",
       R"({"requests":null,"input_tokens":1,"output_tokens":null,"cost_usd":null,)"
       R"("provider_metadata":{"num_searches":4294967296,"inputTokens":1}})"},
      {R"({"results":[]})", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(usage_text(c.raw), c.usage) << c.raw;
  // Array counts saturate at the 32-bit maximum.
  EXPECT_EQ(parse::usage_from_raw(parse_json(R"({"usage":[{"count":4294967295},{"count":4294967295}]})"))->requests,
            4294967295u);
}

TEST(WebSearchParse, ErrorMessagesAndFieldsAreReadTolerantly) {
  struct Case {
    const char* raw;
    std::optional<std::string> message;
  };
  // A missing "error" key means there is no error, whereas a null one is an error without a
  // message and takes the fallback. Strings are trimmed. An object can supply the text through its
  // own "message" or a nested "error", and an empty one gives way to the top-level "message". A
  // value with no usable text, such as 42 or an object holding only a code, is shown as JSON.
  const Case cases[] = {
      {R"({"results":[]})", std::nullopt},
      {R"({"error":null})", "fallback"},
      {R"({"error":"  quota exceeded "})", "quota exceeded"},
      {R"({"error":{"message":"bad key"}})", "bad key"},
      {R"({"error":{"error":"inner"}})", "inner"},
      {R"({"error":{},"message":"top level"})", "top level"},
      {R"({"error":42})", "42"},
      {R"({"error":{"code":1}})", R"({"code":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse::extract_error_message(parse_json(c.raw), "fallback"), c.message) << c.raw;

  Json hit = parse_json(R"({"a":"  ","b":5,"c":" text ","d":2.5,"e":"x"})");
  // Names are tried in the order given: "missing" is absent, "a" is blank and "b" is a number, so
  // the trimmed "c" wins. Unlike the usage lookup above, an unusable value here doesn't stop the
  // search.
  EXPECT_EQ(parse::string_field(hit, {"missing", "a", "b", "c"}), "text");
  // The string under "c" is passed over in the same way.
  EXPECT_EQ(parse::number_field(hit, {"c", "b"}), 5.0);
  // A value that isn't an object has no fields, even when its text equals the name.
  EXPECT_EQ(parse::string_field(Json("c"), {"c"}), std::nullopt);
  EXPECT_EQ(kelvo_base::to_json_string(parse::metadata_without_fields(hit, {"a", "c"})), R"({"b":5,"d":2.5,"e":"x"})");
  // Input that isn't an object gives an empty object, not the input back.
  EXPECT_EQ(parse::metadata_without_fields(Json::array(), {"a"}), Json::object());
  // Blank entries and the bare number are dropped, and objects contribute their "message".
  EXPECT_EQ(parse::warnings_from_raw(parse_json(R"({"warnings":[" slow ","",{"message":"cut"},{"message":" "},3]})")),
            (std::vector<std::string>{"slow", "cut"}));
  // The blank request_id is passed over, and searchId is preferred to id.
  EXPECT_EQ(parse::default_request_id(parse_json(R"({"request_id":" ","searchId":"s-1","id":"x"})")), "s-1");
  // Secrets are trimmed before matching, and the empty one is ignored, since an empty string would
  // match at every position. Each occurrence is replaced.
  EXPECT_EQ(parse::redact_secrets("key sk-1 and sk-1 and p", {" sk-1 ", "", "p"}),
            "key [redacted] and [redacted] and [redacted]");
}

TEST(WebSearchHttpErrors, ProviderErrorBodiesAreDecoded) {
  struct Case {
    const char* body;
    std::optional<http::DecodedProviderError> decoded;
  };
  // An empty error object still counts as an error and gets a generic message. When "error" is a
  // string or absent, the code is taken from the top level. JSON without a recognized key and text
  // that isn't JSON both give no result, which lets the caller use other text such as the reason
  // phrase.
  const Case cases[] = {
      {R"({"error":{"message":"slow down","code":"rate"}})", http::DecodedProviderError{"slow down", "rate"}},
      {R"({"error":{}})", http::DecodedProviderError{"provider returned an error", std::nullopt}},
      {R"({"error":"nope","code":"E1"})", http::DecodedProviderError{"nope", "E1"}},
      {R"({"message":"top","code":"E2"})", http::DecodedProviderError{"top", "E2"}},
      {R"({"detail":"other"})", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::decode_json_error(c.body), c.decoded) << c.body;
}

TEST(WebSearchHttpErrors, RetryAfterAndHeaderRedaction) {
  auto retry_after = [](std::string value) {
    kelvo_http_kit::HttpHeaders headers;
    headers.add("Retry-After", std::move(value));
    return http::parse_retry_after(headers);
  };
  // Surrounding spaces and a plus sign are accepted in a number of seconds. Anything else
  // readable, including a date, is kept as text and not converted, while a value with a control
  // character counts as absent.
  EXPECT_EQ(retry_after(" 12 "), http::RetryAfterValue::of_seconds(12));
  EXPECT_EQ(retry_after("+7"), http::RetryAfterValue::of_seconds(7));
  EXPECT_EQ(retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), http::RetryAfterValue::of_text("Wed, 21 Oct 2015 07:28:00 GMT"));
  EXPECT_EQ(retry_after("-"), http::RetryAfterValue::of_text("-"));
  EXPECT_EQ(retry_after("1\x01"), std::nullopt);
  EXPECT_EQ(http::parse_retry_after({}), std::nullopt);

  kelvo_http_kit::HttpHeaders headers;
  headers.add("Set-Cookie", "session=1");
  headers.add("X-API-Key", "k");
  headers.add("x-request-id", "abc");
  headers.add("x-odd", "caf\xc3\xa9");
  // Sensitive values are replaced but their names stay in the original spelling and order. The
  // value with bytes beyond ASCII becomes a placeholder.
  EXPECT_EQ(http::redact_sensitive_headers(headers),
            (http::RedactedHeaders{{"Set-Cookie", "[redacted]"}, {"X-API-Key", "[redacted]"}, {"x-request-id", "abc"},
                                   {"x-odd", "[non-utf8]"}}));

  // Passing a status selects the "HTTP error" wording; the transport factory below takes none and
  // gets the other prefix.
  http::RedactedHttpError error("u", {}, "Unauthorized", std::nullopt, std::nullopt, 401);
  EXPECT_STREQ(error.what(), "web search HTTP error 401: Unauthorized");
  EXPECT_STREQ(http::RedactedHttpError::transport("u", {}, "connection refused").what(),
               "web search HTTP transport error: connection refused");
}

TEST(WebSearchRender, BoundedCollapsesWhiteSpaceAndCutsByCharacters) {
  // Nine characters remain after collapsing, so a limit of 10 leaves the text whole although the
  // input is longer.
  EXPECT_EQ(render::bounded("  two   \n words ", 10), "two words");
  EXPECT_EQ(render::bounded("abcdefghij", 5), "ab...");
  EXPECT_EQ(render::bounded("abcdefghij", 2), "...");
  // Six characters in twelve bytes: the limit of 5 keeps two whole characters, four bytes, before
  // the dots, so no sequence is split.
  EXPECT_EQ(render::bounded("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5), "\xc3\xa9\xc3\xa9...");
  EXPECT_EQ(render::bounded("exact", 5), "exact");
}

TEST(WebSearchRender, ResponseTextHasItsBlocks) {
  WebSearchResponse response;
  // The default bounds are enough here, and an absent answer leaves no empty block behind.
  EXPECT_EQ(render::render_web_search_response(response, {}), "No web search results returned.");

  response.answer = "An   answer";
  WebSearchResult dated;
  dated.title = "Title";
  dated.url = "https://a.com";
  dated.published_at = "2024-05-01";
  dated.snippet = "snippet text";
  WebSearchResult untitled;
  untitled.url = "https://b.com";
  untitled.snippet = "   ";
  untitled.content = "content is not used when the snippet is blank";
  // With no snippet set, the content is used: 300 characters against the limit of 180 give 177 and
  // the dots. The empty date must leave no parentheses.
  WebSearchResult content_only;
  content_only.url = "https://c.com";
  content_only.published_at = "";
  content_only.content = std::string(300, 'x');
  response.results = {dated, untitled, content_only};
  // The empty warning is dropped and must not leave a blank line in its block.
  response.warnings = {"", "careful"};
  EXPECT_EQ(render::render_web_search_response(response, render::RenderBounds::for_format(
                                                             kelvo_web_search::ResponseFormat::Concise)),
            "Answer:\nAn answer\n\nResults:\n1. Title (2024-05-01)\n   https://a.com\n   snippet text\n"
            "2. Untitled result\n   https://b.com\n3. Untitled result\n   https://c.com\n   " +
                std::string(177, 'x') + "...\n\n\nWarnings:\ncareful");
}

TEST(WebSearchRender, ToolResultCarriesDataAndFormat) {
  WebSearchResponse response;
  response.provider = "tavily";
  response.query = "q";
  response.answer = std::string(1000, 'a');
  kelvo_api::tools::ToolCall call;
  call.id = "call_1";
  call.name = "web_search";
  kelvo_api::tools::ToolResult concise = render::format_search_tool_result(call, response, {}, false);
  EXPECT_EQ(concise.call_id, "call_1");
  EXPECT_EQ(concise.name, "web_search");
  EXPECT_FALSE(concise.is_error);
  // The 1000-character answer is cut to 597 letters plus three dots, exactly the concise limit of
  // 600.
  EXPECT_EQ(concise.output.size(), std::string("Answer:\n").size() + 600 + std::string("\n\nNo web search results returned.").size());
  const kelvo_base::JsonObject& data = concise.data.get_object();
  // Checks the position as well as the value, because the format must follow the response's own
  // keys.
  EXPECT_EQ(data.member(data.size() - 1).first, "response_format");
  EXPECT_EQ(concise.data.at("response_format"), Json("concise"));
  kelvo_api::tools::ToolResult detailed = render::format_search_tool_result(call, response, {}, true);
  EXPECT_EQ(detailed.data.at("response_format"), Json("detailed"));
  // 1000 characters fit the detailed limit of 2400, so the answer appears uncut.
  EXPECT_NE(detailed.output.find(std::string(1000, 'a')), std::string::npos);
}

}  // namespace
