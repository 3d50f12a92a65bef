#include "kelvo_cli/app_server/schema_command.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_protocol/methods.hpp"

namespace kelvo::sdk_schema {
namespace {

constexpr const char* kFormatError = "--format requires manifest or json-schema";

bool read_format(const std::string& value) {
  if (value == "manifest") return false;
  if (value == "json-schema") return true;
  throw kelvo_base::Error(kFormatError);
}

}  // namespace

void run_app_server_schema_cli(const std::vector<std::string>& arguments, std::ostream& out) {
  bool json_schema = false;
  std::optional<std::string> output;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--format") {
      if (i + 1 >= arguments.size()) throw kelvo_base::Error(kFormatError);
      json_schema = read_format(arguments[++i]);
    } else if (arg.rfind("--format=", 0) == 0) {
      json_schema = read_format(arg.substr(9));
    } else if (arg == "--output") {
      if (i + 1 >= arguments.size()) throw kelvo_base::Error("--output requires a path");
      output = arguments[++i];
    } else if (arg.rfind("--output=", 0) == 0) {
      output = arg.substr(9);
    } else if (arg == "-h" || arg == "--help") {
      throw kelvo_base::Error("usage: kelvo app-server schema --format manifest|json-schema [--output <path>]");
    } else {
      throw kelvo_base::Error("unknown app-server schema argument: " + arg);
    }
  }
  auto document = json_schema ? kelvo_protocol::methods::app_server_json_schema()
                              : kelvo_protocol::methods::app_server_manifest_json();
  std::string text = kelvo_base::to_json_pretty(document) + "\n";
  if (!output) {
    out << text;
    out.flush();
    return;
  }
  std::filesystem::path path(*output);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw kelvo_base::Error("creating " + path.parent_path().string() + ": " + ec.message());
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) throw kelvo_base::Error("writing " + path.string() + ": " + std::generic_category().message(errno));
}

}  // namespace kelvo::sdk_schema
