#include "kelvo_term/printable_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_term {
namespace {

constexpr const char* kR = "\xEF\xBF\xBD";

// The same text whole and cut at every byte: a pair split by a cut (CR LF,
// a C1 control's two bytes, an override's three) reads as it does whole.
TEST(PrintableTextTest, ControlsBecomeReplacementsWhereverThePiecesEnd) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text\n\twith tab", "plain text\n\twith tab"},
      {"a\x1b]0;t\x07" "b", std::string("a") + kR + "]0;t" + kR + "b"},
      {"crlf\r\nlone\rend\r", std::string("crlf\r\nlone") + kR + "end" + kR},
      {"c1 \xC2\x9B" "31m \xC2\xA9 \x7f", std::string("c1 ") + kR + "31m \xC2\xA9 " + kR},
      {std::string("nul\0x", 5), std::string("nul") + kR + "x"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xFF", "caf\xC3\xA9 \xE4\xB8\xAD \xFF"},
      {"ends in a lead \xC2", "ends in a lead \xC2"},
      // Overrides and isolates, not the other characters of their block.
      {"rm \xE2\x80\xAEtxt.exe\xE2\x80\xAC \xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x94 \xE2\x80\x8F",
       std::string("rm ") + kR + "txt.exe" + kR + " " + kR + "x" + kR + " \xE2\x80\x94 \xE2\x80\x8F"},
      {"ends in \xE2\x80", "ends in \xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable_text(c.in), c.out) << c.in;
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      PrintableText filter;
      std::string out = filter.feed(std::string_view(c.in).substr(0, cut));
      out += filter.feed(std::string_view(c.in).substr(cut));
      out += filter.finish();
      EXPECT_EQ(out, c.out) << c.in << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace kelvo_term
