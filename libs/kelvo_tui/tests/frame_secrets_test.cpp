/*
 * Runs mask_frame_secrets over sample frame texts and then over its own expected output, so both
 * the masking and its stability under a second pass are checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_tui/frame_snapshot.hpp"

namespace kelvo_tui {
namespace {

// A recorded frame shows what the screen showed, less its credentials: the
// remote panel's pairing links (also wrapped over rows inside its border)
// and bearer tokens.
TEST(FrameSecrets, PairingLinksAndBearerTokensAreMasked) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In the bordered case the blanks after the second piece are kept as they are, so the closing
  // border moves left with the shorter placeholder, and the Warning row below is not touched.
  const Case cases[] = {
      {"deep link", "Pairing: kelvo://connect?payload=eyJ0b2tlbiI6InNlY3JldCJ9 end",
       "Pairing: kelvo://connect?payload=[redacted] end"},
      {"web link", "pair: http://127.0.0.1:5/pair#kelvo-pair=eyJlbmRwb2ludCI6IndzOi8v",
       "pair: http://127.0.0.1:5/pair#kelvo-pair=[redacted]"},
      {"wrapped inside a border",
       "\u2502 Pairing: kelvo://connect?payload=eyJ0b2tlbiI6In \u2502\n\u2502 NlY3JldCJ9eyJmb28iOiJi      \u2502\n"
       "\u2502 Warning: wide \u2502",
       "\u2502 Pairing: kelvo://connect?payload=[redacted] \u2502\n\u2502 [redacted]      \u2502\n"
       "\u2502 Warning: wide \u2502"},
      {"bearer", "Authorization: Bearer sk-abc.DEF_123 sent", "Authorization: Bearer [redacted] sent"},
      {"bearer subprotocol", "kelvo.remote.v1, bearer.tok-123456", "kelvo.remote.v1, bearer.[redacted]"},
      {"a word on the row after a link stays", "token=abcdef0123456789\nConnected clients: 1",
       "token=[redacted]\nConnected clients: 1"},
      {"nothing to mask", "Token: abcd\u2026wxyz\nURL: ws://127.0.0.1:5", "Token: abcd\u2026wxyz\nURL: ws://127.0.0.1:5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_frame_secrets(c.text), c.expected) << c.name;
    // The placeholder must not be taken for a credential itself: text that already holds
    // [redacted] has to come back unchanged.
    EXPECT_EQ(mask_frame_secrets(c.expected), c.expected) << c.name << " (again)";
  }
}

}  // namespace
}  // namespace kelvo_tui
