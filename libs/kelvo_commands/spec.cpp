/*
 * Turns the source of a command into the label shown for it by visiting the variant with one
 * overload for each alternative, so an alternative added to CommandSource without a label here
 * fails to compile.
 */
#include "kelvo_commands/spec.hpp"

namespace kelvo_commands::spec {

std::string display_source(const CommandSource& source) {
  struct Label {
    std::string operator()(const command_source::BuiltIn&) const { return "built-in"; }
    std::string operator()(const command_source::User&) const { return "user"; }
    std::string operator()(const command_source::Workspace&) const { return "workspace"; }
    std::string operator()(const command_source::Extension& e) const { return "extension:" + e.id; }
    std::string operator()(const command_source::Package& p) const { return "package:" + p.id; }
  };
  return std::visit(Label{}, source);
}

}  // namespace kelvo_commands::spec
