// libFuzzer target for reading app-server requests: the input is what a
// client writes to the server's standard input, cut into lines as the stdio
// transport cuts them (at line feeds, one trailing carriage return dropped,
// blank lines skipped). Each line either reads as a request, which writes
// back to a line that reads as the same request, or fails with JsonError,
// whose parse-error response is one line of JSON that reads back as a
// response with code -32700, a null id and the reader's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace {

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

void check_line(std::string_view line) {
  kelvo_protocol::JsonRpcRequest request;
  try {
    request = kelvo_protocol::read_request_text(line);
  } catch (const kelvo_base::JsonError& error) {
    const std::string answer = kelvo_base::to_json_string(kelvo_protocol::parse_error_response(error.what()));
    if (answer.find('\n') != std::string::npos) std::abort();
    const auto response = kelvo_base::from_json_text<kelvo_protocol::JsonRpcResponse>(answer);
    if (response.id || response.result || !response.error) std::abort();
    if (response.error->code != kelvo_protocol::rpc_code::kParseError) std::abort();
    if (response.error->message.rfind("Parse error: ", 0) != 0) std::abort();
    return;
  }
  const std::string written = kelvo_base::to_json_string(request);
  if (written.find('\n') != std::string::npos) std::abort();
  if (!(kelvo_protocol::read_request_text(written) == request)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) check_line(line);
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
