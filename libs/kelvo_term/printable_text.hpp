// Text from outside the program (a model's answer, a server's error body)
// on its way to a terminal outside the cell grid, as a stream of pieces.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_term {

// Every control but a tab and a line feed (a carriage return only right
// before a line feed), C1 controls (as UTF-8) and DEL included, becomes
// U+FFFD, so an escape sequence is shown and never obeyed; so do the
// bidirectional overrides, embeddings and isolates. A byte that may begin
// such a sequence waits for the next piece; other bytes pass unchanged.
class PrintableText {
 public:
  // The text of `piece` that can be written now.
  std::string feed(std::string_view piece);
  // What is still held, at the end of the text.
  std::string finish();

 private:
  std::string held_;
};

// The whole of `text` through one PrintableText.
std::string printable_text(std::string_view text);

}  // namespace kelvo_term
