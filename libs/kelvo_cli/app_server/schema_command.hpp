// "kelvo app-server schema": prints the method manifest or its JSON Schema
// (pretty JSON and a newline) on standard output, or writes it to --output.
// Needs no runtime, configuration or server.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kelvo::sdk_schema {

// The arguments after "schema". Throws kelvo_base::Error with the usage or
// option message, or the file error.
void run_app_server_schema_cli(const std::vector<std::string>& arguments, std::ostream& out);

}  // namespace kelvo::sdk_schema
