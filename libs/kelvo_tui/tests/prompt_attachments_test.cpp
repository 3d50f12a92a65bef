// What a prompt carries besides its text: pasted image references, attached
// files inside the prompt text, labels and summaries, and preparing a prompt
// from the composer with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/attachments.hpp"
#include "kelvo_tui/app/file_context.hpp"
#include "kelvo_tui/app/paste.hpp"
#include "prompt_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_tui::app::PromptAttachment;
namespace file_context = kelvo_tui::app::file_context;

// Binary mode keeps newlines and NUL bytes as given. The temporary stream closes at the end of the
// statement, so the file is complete before the next line reads it.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Flattens a paste result into one string to compare. No list at all gives "<text>", which keeps a
// paste that is plain text apart from an empty list, which would give "".
std::string attached(const std::optional<std::vector<PromptAttachment>>& list) {
  if (!list) return "<text>";
  std::string out;
  for (const PromptAttachment& a : *list) out += (out.empty() ? "" : "|") + a.path.string();
  return out;
}

TEST(PastedImagePaths, EveryWordMustNameAnImage) {
  kelvo_base::testing::TempDir project;
  // The one file that exists in the project, so the bare name shot.png can be matched while
  // missing.png cannot.
  write_file(project.path() / "shot.png", "png");
  const std::string p = project.path().string();
  struct Case {
    std::string paste;
    std::string expected;  // attachments joined by "|", or "<text>"
  };
  // The rows fix when a path must exist. A bare name counts if the project has that file, while
  // absolute, "~/", "./" and "../" names are taken without a look at the disk. One word that is no
  // image, such as notes.txt, turns the whole paste into text. Four spellings of /a.png in one
  // paste give one attachment, and a broken percent escape such as %2 or %zz rejects the URL.
  const Case cases[] = {
      {"'/tmp/a b.png' /tmp/c.JPG", "/tmp/a b.png|/tmp/c.JPG"},
      {"  \"/tmp/q.gif\"\n", "/tmp/q.gif"},
      {"file:///home/u/shot%20one.png", "/home/u/shot one.png"},
      {"file:///x%2.png", "<text>"},
      {"file:///x%zz.png", "<text>"},
      {"file:///x%ff.png", "<text>"},  // not UTF-8 once decoded
      {"file:///x.png%2", "<text>"},
      {"FILE:///x.png", "<text>"},  // not a file URL, and relative without a match
      {"~/Pictures/p.webp", "/home/me/Pictures/p.webp"},
      {"shot.png", p + "/shot.png"},
      {"missing.png", "<text>"},
      {"./missing.png", p + "/./missing.png"},
      {"../up.png", p + "/../up.png"},
      {"/tmp/Screenshot\\ 1.png", "/tmp/Screenshot 1.png"},
      {"/tmp/a\\b.png", "/tmp/a\\b.png"},
      {"shot.png notes.txt", "<text>"},
      {"/a.png //a.png /a.png/ /./a.png", "/a.png"},
      {"/tmp/.png", "<text>"},  // a name that starts with its only dot has no extension
      {"hello world", "<text>"},
      {"   ", "<text>"},
      {"''", "<text>"},
  };
  for (const Case& c : cases) {
    // The home folder is passed in, so "~/" expands to /home/me whatever the machine's own HOME
    // is.
    EXPECT_EQ(attached(kelvo_tui::app::image_attachments_from_paste(c.paste, project.path(), "/home/me")), c.expected)
        << c.paste;
  }
  // No project folder (a remote project): relative names stay text; "~/"
  // without HOME is a relative name like any other.
  EXPECT_EQ(attached(kelvo_tui::app::image_attachments_from_paste("./shot.png", std::nullopt, "/h")), "<text>");
  EXPECT_EQ(attached(kelvo_tui::app::image_attachments_from_paste("~/p.png", project.path(), std::nullopt)), "<text>");
}

TEST(PastedImagePaths, WordsSplitLikeAShell) {
  using kelvo_tui::app::split_paste_words;
  using V = std::vector<std::string>;
  // Both quote kinds and an escaped space keep a word together, and single quotes inside double
  // quotes stay as characters.
  EXPECT_EQ(split_paste_words("a 'b c' \"d 'e'\" f\\ g"), (V{"a", "b c", "d 'e'", "f g"}));
  // An empty quoted word is dropped, so it cannot become an empty path.
  EXPECT_EQ(split_paste_words("x '' y"), (V{"x", "y"}));
  // A quote left open runs to the end of the paste and is no error.
  EXPECT_EQ(split_paste_words("'unclosed rest"), (V{"unclosed rest"}));
  // A backslash with nothing after it stays as a character.
  EXPECT_EQ(split_paste_words("end\\"), (V{"end\\"}));
  // Here the splitter differs from a POSIX shell: a backslash escapes the quote even inside single
  // quotes.
  EXPECT_EQ(split_paste_words("'it\\'s'"), (V{"it's"}));
  // A backslash before an ordinary letter is kept, so a Windows path comes through whole.
  EXPECT_EQ(split_paste_words("c:\\dir\\x.png"), (V{"c:\\dir\\x.png"}));
  EXPECT_EQ(split_paste_words("a\u3000b"), (V{"a", "b"}));  // Unicode white space
}

TEST(PastedImagePaths, APasteAttachesOnceAndOverlaysDropIt) {
  kelvo_base::testing::TempDir project;
  auto client = kelvo_tui::testing::prompt_client();
  auto app = kelvo_tui::testing::start_app(client, kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{project.path()}));
  auto& a = *app;
  // The image paths go to the attachments and none of the pasted text reaches the composer.
  a.handle_paste("/tmp/one.png /tmp/two.png");
  ASSERT_EQ(a.attachments.size(), 2u);
  EXPECT_EQ(a.recent_events.back(), "attached 2 images");
  EXPECT_EQ(a.composer.text(), "");
  // Kept to show that a repeated paste adds no event, not even one saying 0 images.
  const std::size_t events = a.recent_events.size();
  a.handle_paste("/tmp//one.png");  // already attached: nothing, no message
  EXPECT_EQ(a.attachments.size(), 2u);
  EXPECT_EQ(a.recent_events.size(), events);
  a.handle_paste("/tmp/three.png");
  EXPECT_EQ(a.recent_events.back(), "attached 1 image");
  // The path in this paste is an image, but the words around it are not, so all of it goes into
  // the composer as typed text.
  a.handle_paste("notes about /tmp/x.png");
  EXPECT_EQ(a.composer.text(), "notes about /tmp/x.png");
  // With a dialog open the paste is dropped: it neither reaches the composer behind the dialog nor
  // waits for the dialog to close.
  a.confirm_dialog = kelvo_tui::app::ConfirmDialogState::confirmation(kelvo_tui::app::ConfirmDialogState::Kind::Quit);
  a.handle_paste(" more");
  EXPECT_EQ(a.composer.text(), "notes about /tmp/x.png");
}

TEST(Attachments, LabelsKindsAndTheSummaryLine) {
  const PromptAttachment image = PromptAttachment::image("data:image/png;base64,AA==");
  const PromptAttachment shot = PromptAttachment::file("/p/shot.PNG");
  const PromptAttachment notes = PromptAttachment::file("/p/notes.md");
  // An image held as a data URL has no file name, so it gets a fixed label.
  EXPECT_EQ(image.label(), "Saved image");
  EXPECT_EQ(shot.label(), "shot.PNG");
  // The root has no last component to show, so the label falls back to the whole path.
  EXPECT_EQ(PromptAttachment::file("/").label(), "/");
  // A file counts as an image by its extension in either case; /p/shot.PNG need not exist for
  // this.
  EXPECT_TRUE(image.is_image() && shot.is_image());
  EXPECT_FALSE(notes.is_image());
  // Paths are compared by their parts: doubled slashes, "." and a trailing slash make no
  // difference, but letter case does. This is what stops /tmp//one.png from being attached twice.
  EXPECT_EQ(PromptAttachment::file("/p//x/./y/"), PromptAttachment::file("/p/x/y"));
  EXPECT_NE(PromptAttachment::file("/p/x"), PromptAttachment::file("/p/X"));
  EXPECT_NE(PromptAttachment::image("u"), PromptAttachment::file("u"));
  EXPECT_EQ(kelvo_tui::app::mime_type_for_image_path("a.JPG"), "image/jpeg");
  EXPECT_EQ(kelvo_tui::app::mime_type_for_image_path("a.svg"), "image/svg+xml");
  EXPECT_EQ(kelvo_tui::app::mime_type_for_image_path("a.txt"), "application/octet-stream");
  // A name without a dot has no extension, even when the whole name spells one.
  EXPECT_EQ(kelvo_tui::app::mime_type_for_image_path("png"), "application/octet-stream");

  using kelvo_tui::app::transcript_message_with_image_attachments;
  EXPECT_EQ(transcript_message_with_image_attachments("hi", {}), "hi");
  // The summary says images when all attachments are images and files as soon as one is not. The
  // noun is singular for one attachment, and without a message there is no leading newline.
  EXPECT_EQ(transcript_message_with_image_attachments("", {PromptAttachment::file("/a.png"), image}),
            "attached images: a.png, Saved image");
  EXPECT_EQ(transcript_message_with_image_attachments("look", {shot, notes}), "look\nattached files: shot.PNG, notes.md");
  EXPECT_EQ(transcript_message_with_image_attachments("", {notes}), "attached file: notes.md");
}

TEST(FileContext, FilesTravelInsideThePromptText) {
  kelvo_base::testing::TempDir dir;
  // The newline and the quotes make sure the content has to be escaped in the JSON.
  write_file(dir.path() / "a.rs", "fn main() {}\n\"quoted\"");
  // The length is given because the bytes hold NULs; built from the literal alone, the string
  // would stop after 8 bytes. The first byte is not valid UTF-8, which sends this file down the
  // base64 path.
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  write_file(dir.path() / "x.dat", png);
  // Valid UTF-8, yet the NUL makes it travel as base64: the bytes 61 00 62 become YQBi in the
  // expected text.
  write_file(dir.path() / "nul.txt", std::string("a\0b", 3));
  write_file(dir.path() / "shot.png", "image bytes");
  const std::vector<PromptAttachment> files{
      PromptAttachment::file(dir.path() / "a.rs"), PromptAttachment::file(dir.path() / "x.dat"),
      PromptAttachment::file(dir.path() / "nul.txt"), PromptAttachment::file(dir.path() / "shot.png"),
      PromptAttachment::image("data:image/png;base64,AA==")};
  // Three of the five attachments end up in the JSON, in list order. shot.png is left out by its
  // name, as its content is no real image, and so is the data URL.
  const std::string sent = file_context::with_files("fix this", files);
  EXPECT_EQ(sent, "fix this\n\nAttached files (JSON):\n"
                  "[{\"name\":\"a.rs\",\"encoding\":\"utf8\",\"content\":\"fn main() {}\\n\\\"quoted\\\"\"},"
                  "{\"name\":\"x.dat\",\"encoding\":\"base64\",\"content\":\"" +
                      kelvo_base::base64_encode(png) +
                      "\"},"
                      "{\"name\":\"nul.txt\",\"encoding\":\"base64\",\"content\":\"YQBi\"}]");
  // display works from the sent text alone: it cuts off the JSON and lists the names found in it.
  EXPECT_EQ(file_context::display(sent), "fix this\nattached files: a.rs, x.dat, nul.txt");
  // Images travel as image inputs: the text alone.
  EXPECT_EQ(file_context::with_files("", {files[3], files[4]}), "");
  const std::string only = file_context::with_files("", {files[0]});
  // With no user text the separator still comes first, blank lines included, so that split can
  // find it.
  EXPECT_TRUE(only.starts_with("\n\nAttached files (JSON):\n"));
  EXPECT_EQ(file_context::display(only), "attached file: a.rs");

  // Editing gives back the text and stored copies with the same bytes.
  kelvo_base::testing::TempDir config;
  // Points the config folder at a scratch directory, so the copies that edit stores stay out of
  // the user's own configuration.
  const auto env = kelvo_config::env_from_map({{"KELVO_CONFIG_DIR", config.path().string()}});
  file_context::Edited edited = file_context::edit(sent, env);
  EXPECT_EQ(edited.text, "fix this");
  ASSERT_EQ(edited.attachments.size(), 3u);
  // Index 1 is x.dat, the base64 entry, so this checks the whole way from bytes to JSON and back
  // to a file.
  std::ifstream stored(edited.attachments[1].path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), png);
  EXPECT_EQ(edited.attachments[0].label(), "a.rs");
  EXPECT_TRUE(edited.attachments[0].path.string().starts_with(config.path().string()));
}

TEST(FileContext, AnythingOffTheFormatIsAnOrdinaryPrompt) {
  // Must be the same text that with_files puts before the JSON; a changed header there would make
  // the splitting cases fail.
  const std::string sep = "\n\nAttached files (JSON):\n";
  const std::string good = R"([{"name":"a.txt","encoding":"utf8","content":"x"}])";
  struct Case {
    std::string prompt;
    bool splits;
  };
  // To split, the rest of the prompt has to be a JSON array with at least one entry, and each
  // entry needs a plain file name, a known encoding and its content. A slash or ".." in a name is
  // refused, because edit uses the name for a file it stores. White space after the array is
  // allowed, other text is not.
  const Case cases[] = {
      {"plain", false},
      {"text" + sep + "not json", false},
      {"text" + sep + "[]", false},
      {"text" + sep + good + " trailing", false},
      {"text" + sep + good + "\n", true},
      {"text" + sep + R"([{"name":"../x","encoding":"utf8","content":"x"}])", false},
      {"text" + sep + R"([{"name":"dir/x","encoding":"utf8","content":"x"}])", false},
      {"text" + sep + R"([{"name":"..","encoding":"utf8","content":"x"}])", false},
      {"text" + sep + R"([{"name":"a","encoding":"utf8"}])", false},
      {"text" + sep + R"([{"name":"a","encoding":"utf16","content":"x"}])", false},
      {"first" + sep + "junk" + sep + good, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_context::split(c.prompt).has_value(), c.splits) << c.prompt;
    if (!c.splits) {
      // A prompt that does not split is shown unchanged, so text a user typed that merely looks
      // like the format is not lost.
      EXPECT_EQ(file_context::display(c.prompt), c.prompt);
    }
  }
  // Only the last separator counts; the first stays in the user's text.
  EXPECT_EQ(file_context::split("first" + sep + "junk" + sep + good)->text, "first" + sep + "junk");
  // A bad name makes no attachments on edit.
  const auto edited = file_context::edit("t" + sep + R"([{"name":"../x","encoding":"utf8","content":"x"}])");
  EXPECT_TRUE(edited.attachments.empty());
}

TEST(PreparingPrompts, AttachmentsBecomeInputsTextAndDisplay) {
  kelvo_base::testing::TempDir dir;
  write_file(dir.path() / "shot.png", "PNGDATA");
  write_file(dir.path() / "notes.md", "# notes");
  auto client = kelvo_tui::testing::prompt_client();
  auto app = kelvo_tui::testing::start_app(client);
  auto& a = *app;
  // The spaces around the word show where trimming happens: display, text and typed have them
  // removed, the composer keeps them.
  a.composer.insert_text("  look  ");
  a.attachments = {PromptAttachment::file(dir.path() / "shot.png"), PromptAttachment::file(dir.path() / "notes.md")};
  std::optional<kelvo_tui::app::PendingPrompt> prompt = a.prepare_prompt();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->display, "look\nattached files: shot.png, notes.md");
  // The image is named in display but missing from this JSON, since its bytes go in images
  // instead.
  EXPECT_EQ(prompt->text, "look\n\nAttached files (JSON):\n[{\"name\":\"notes.md\",\"encoding\":\"utf8\",\"content\":\"# notes\"}]");
  ASSERT_EQ(prompt->images.size(), 1u);
  // The data URL is built from the file's bytes, with the type taken from the extension; PNGDATA
  // is not a real image and is not checked.
  EXPECT_EQ(prompt->images[0].image_url, "data:image/png;base64," + kelvo_base::base64_encode("PNGDATA"));
  EXPECT_EQ(prompt->image_paths, (std::vector<fs::path>{dir.path() / "shot.png"}));
  EXPECT_EQ(prompt->typed, "look");
  // Preparing does not bind the prompt to a thread.
  EXPECT_FALSE(prompt->thread_id);
  EXPECT_EQ(a.composer.text(), "  look  ");  // preparing changes nothing

  // A file that cannot be read, or is too large, prepares nothing and keeps the composer.
  a.attachments = {PromptAttachment::file(dir.path() / "gone.png")};
  EXPECT_FALSE(a.prepare_prompt());
  EXPECT_EQ(a.timeline.items().back().text(),
            "image attachment failed: " + (dir.path() / "gone.png").string() + ": No such file or directory");
  {
    // Seeking to the limit and writing one byte gives 10485760 + 1 bytes, the smallest size that
    // is too large, without writing the rest. The inner scope closes the stream, so the size is
    // final before the prompt is prepared.
    std::ofstream big(dir.path() / "big.log", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kelvo_tui::app::kMaxAttachmentBytes));
    big.put('x');
  }
  a.attachments = {PromptAttachment::file(dir.path() / "big.log")};
  // Taking a prompt would normally use up the composer and the attachments; after a failure both
  // must remain, so the user can remove the file and send again.
  EXPECT_FALSE(a.take_prepared_prompt());
  EXPECT_EQ(a.timeline.items().back().text(), "File attachment failed: big.log is larger than 10485760 bytes");
  EXPECT_EQ(a.recent_events.back(), "error: File attachment failed: big.log is larger than 10485760 bytes");
  EXPECT_EQ(a.attachments.size(), 1u);
  EXPECT_EQ(a.composer.text(), "  look  ");

  // Only whitespace and nothing attached: nothing to send.
  a.attachments.clear();
  a.composer = kelvo_term::TextArea();
  a.composer.insert_text(" \n ");
  EXPECT_FALSE(a.prepare_prompt());
}

}  // namespace
