// The template language of command prompts (the namespace is not
// `template`, a C++ keyword): {{arguments}},
// {{arguments|default('x')}} and {{include.<key>}}; nothing else.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelvo_commands::template_lang {

struct TemplateContext {
  std::string arguments;
  // "files.<id>", "shell.<id>", "urls.<id>" to the text the template shows.
  std::map<std::string, std::string, std::less<>> includes;
};

// Inserted values are never scanned again. Throws kelvo_base::Error.
std::string render_template(std::string_view text, const TemplateContext& context);

// ASCII letters and digits kept, every other run one "_", none at the ends;
// `fallback` when nothing is left.
std::string default_include_id(std::string_view source, std::string_view fallback);

}  // namespace kelvo_commands::template_lang
