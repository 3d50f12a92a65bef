/*
 * Calls the file tools through the fixture on files written below its root, and compares the text
 * shown to the model with the JSON data beside it. The two differ on purpose: the text numbers,
 * shortens or quotes lines, while the data keeps the exact content. Paging is the common thread,
 * since a cut answer names the call that continues it and the numbers in both forms have to agree.
 * Other tests pin the registered tool set and the effects it declares, and some go below the tools
 * to the backend and the paging helpers.
 */
#include <sys/stat.h>

#include <map>

#include "kelvo_tools/backend.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/view_image.hpp"
#include "tool_fixture.hpp"

namespace kelvo_tools::testing {
namespace {

using kelvo_base::Json;

class FileToolsTest : public ToolFixture {};

TEST_F(FileToolsTest, ContributorRegistersTheToolSetInItsOrder) {
  std::vector<std::string> names;
  for (const auto& spec : registry_.specs()) names.push_back(spec.name);
  // The specs come out sorted by name, whatever the order of registration, so a new tool belongs
  // at its alphabetical place here.
  std::vector<std::string> expected = {"apply_patch",   "create_goal",   "discovery.list", "discovery.read", "discovery.search", "edit",          "exec_command",
                                       "get_goal",      "glob",          "grep",          "grep_artifact", "list_files",    "media_attach",
                                       "media_describe", "media_generate_image", "media_generate_video",
                                       "multi_edit",    "read_artifact", "read_file",     "request_user_input",
                                       "shell",         "tail_artifact", "unified_exec",  "update_goal",
                                       "update_plan",   "view_image",    "write_file",    "write_stdin"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(contributor_->id(), "builtin-coding-tools");
  EXPECT_EQ(registry_.get("read_file")->execution_mode(), kSharedMode);
  EXPECT_EQ(registry_.get("write_file")->execution_mode(), kExclusiveMode);

  // A registry that already holds list_files stops the set there.
  kelvo_api::tools::ToolRegistry partial;
  // list_files is taken beforehand so that contribute() fails partway. Tools are added in the
  // contributor's own order, and those added before the clash stay: read_file is there afterwards,
  // shell was not reached.
  partial.register_tool(registry_.get("list_files"));
  try {
    contributor_->contribute(partial);
    FAIL() << "contributed twice";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "tool \"list_files\" is already registered");
  }
  EXPECT_NE(partial.get("read_file"), nullptr);
  EXPECT_EQ(partial.get("shell"), nullptr);
}

TEST_F(FileToolsTest, EachToolDeclaresWhatItChanges) {
  using kelvo_api::tools::ToolEffect;
  std::map<std::string, ToolEffect> declared;
  for (const auto& spec : registry_.specs()) {
    // Tools without an effect are left out, so the comparison works both ways: a tool that gains
    // an effect fails the test just as one that loses it.
    if (ToolEffect effect = registry_.effect(spec.name); effect != ToolEffect::None) declared[spec.name] = effect;
  }
  const std::map<std::string, ToolEffect> expected = {
      {"apply_patch", ToolEffect::ChangesFiles}, {"edit", ToolEffect::ChangesFiles},
      {"multi_edit", ToolEffect::ChangesFiles},  {"write_file", ToolEffect::ChangesFiles},
      {"shell", ToolEffect::RunsCommands},       {"exec_command", ToolEffect::RunsCommands},
      {"unified_exec", ToolEffect::FeedsSessions}, {"write_stdin", ToolEffect::FeedsSessions}};
  EXPECT_EQ(declared, expected);
  // An unknown name also gives None, so this answer alone does not show that a tool exists.
  EXPECT_EQ(registry_.effect("no_such_tool"), ToolEffect::None);
}

TEST_F(FileToolsTest, EchoReturnsTextOrRawArguments) {
  kelvo_api::tools::ToolRegistry registry;
  echo_tool_contributor()->contribute(registry);
  // call() looks tools up in the fixture's registry, so replacing it is what makes "echo"
  // reachable. The built-in tools are gone for the rest of this test.
  registry_ = std::move(registry);
  EXPECT_EQ(call("echo", R"({"text":"hi"})").result.output, "hi");
  // A `text` that is not a string is no error: the whole argument object, as JSON text, takes its
  // place in both the output and the data.
  Outcome number = call("echo", R"({"text":5})");
  EXPECT_EQ(number.result.output, R"({"text":5})");
  EXPECT_EQ(number.result.data, (Json{{"text", R"({"text":5})"}}));
}

TEST_F(FileToolsTest, ReadFilePagesNumberedLines) {
  std::string text;
  for (int i = 1; i <= 450; ++i) text += "line " + std::to_string(i) + "\n";
  write("big.txt", text);
  Outcome first = call("read_file", R"({"path":"workspace://big.txt"})");
  ASSERT_FALSE(first.failed()) << first.error;
  const std::string& out = first.result.output;
  EXPECT_EQ(out.substr(0, 13), "    1: line 1");
  // Two ways of counting meet here. next_offset=200 is the number of lines to skip, counted from
  // 0, while start_line 201 is the next line, counted from 1. Of 450 lines, 450 - 200 = 250
  // remain.
  EXPECT_NE(out.find("\n  200: line 200\n[showing lines 1-200 of 450; next_offset=200]\n"), std::string::npos);
  EXPECT_NE(out.find("[truncated: 250 more lines omitted. To continue, call read_file with "
                     R"({"path":"big.txt","start_line":201,"limit":200,"response_format":"concise"}.])"),
            std::string::npos);
  const Json& meta = first.result.data;
  EXPECT_EQ(meta.at("total_lines"), Json(450));
  EXPECT_EQ(meta.at("next_start_line"), Json(201));
  EXPECT_EQ(meta.at("omitted_lines"), Json(250));
  EXPECT_EQ(meta.at("continuation_tool"), Json("read_file"));

  Outcome last = call("read_file", R"({"path":"big.txt","start_line":401,"limit":1000})");
  EXPECT_EQ(last.result.data.at("shown"), Json(50));
  EXPECT_EQ(last.result.data.at("truncated"), Json(false));
  EXPECT_TRUE(last.result.data.at("next_start_line").is_null());
  EXPECT_EQ(last.result.data.at("content").get_string().substr(0, 9), "line 401\n");
}

TEST_F(FileToolsTest, LargeFilesAreReadOnlyAsFarAsThePage) {
  std::string line(99, 'x');
  std::string text;
  for (int i = 0; i < 90000; ++i) text += line + "\n";  // about 9 MB
  // The file has 90000 * 100 + 26 = 9000026 bytes. Its tail is not valid UTF-8, so decoding the
  // whole file would fail; a good answer shows that the text was checked no further than the page
  // needed.
  write("large.txt", text + "\xff\xfe tail that is not UTF-8\n");
  Outcome out = call("read_file", R"({"path":"large.txt","start_line":3,"limit":2})");
  ASSERT_FALSE(out.failed()) << out.error;
  EXPECT_EQ(out.result.output, "    3: " + std::string(99, 'x').substr(0, 99) + "\n    4: " + std::string(99, 'x') +
                                   "\n[showing lines 3-4 of a 9000026-byte file; next_offset=4]\n[truncated: more "
                                   "lines omitted. To continue, call read_file with "
                                   R"({"path":"large.txt","start_line":5,"limit":2,"response_format":"concise"}.])");
  // Counting lines would mean reading to the end, so the total is null and the text gives the size
  // in bytes instead.
  EXPECT_TRUE(out.result.data.at("total_lines").is_null());
  EXPECT_EQ(out.result.data.at("content"), Json(line + "\n" + line + "\n"));
  EXPECT_EQ(out.result.data.at("next_start_line"), Json(5));
}

// Read by a page or whole, what stands at the path when it is opened is
// checked on the open file: a FIFO there is refused instead of waiting for a
// writer, and a folder says so.
TEST_F(FileToolsTest, TextPrefixRefusesWhatIsNoRegularFileOnceOpen) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(root_ / "folder");
  // read_text_prefix is called on the local backend itself, which lets the test choose the size
  // below which a file is read whole. The cast must succeed before anything else makes sense.
  auto* local = dynamic_cast<LocalWorkspaceBackend*>(contributor_->backend().get());
  ASSERT_NE(local, nullptr);
  const struct {
    const char* path;
    std::string error;
  } cases[] = {{"pipe", "pipe is not a regular file"}, {"folder", "Is a directory (os error 21)"}};
  // With 0 no file is small enough to be read whole, so the paged path runs; 8 << 20 is 8388608
  // bytes and sends small files down the other one. Both must refuse with the same words.
  for (const std::uint64_t whole_below : {std::uint64_t{0}, std::uint64_t{8} << 20}) {
    for (const auto& c : cases) {
      try {
        local->read_text_prefix(c.path, 10, whole_below);
        // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
        ADD_FAILURE() << c.path << " was read";
      } catch (const kelvo_base::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.path << " whole below " << whole_below;
      }
    }
  }
}

TEST_F(FileToolsTest, ReadFileLineFormsAndEdges) {
  write("crlf.txt", "a\r\nb\r\n");
  write("long.txt", std::string(300, 'x') + "\n");
  write("empty.txt", "");
  // `output` is the text shown and `content` the exact data. Carriage returns vanish from the
  // first and stay in the second. A start past the end gives an empty answer, not an error, and a
  // limit of 0 is raised to 1, also in the continuation. A line of 300 characters is shown as 237
  // plus "...", 240 in all, unless the detailed format asks for the whole line.
  struct Case {
    const char* args;
    std::string output;
    std::string content;
  } cases[] = {
      {R"({"path":"crlf.txt"})", "    1: a\n    2: b", "a\r\nb\r\n"},
      {R"({"path":"crlf.txt","start_line":9})", "", ""},
      {R"({"path":"crlf.txt","limit":0})", "    1: a\n[showing lines 1-1 of 2; next_offset=1]\n[truncated: 1 more "
                                           "lines omitted. To continue, call read_file with "
                                           R"({"path":"crlf.txt","start_line":2,"limit":1,"response_format":"concise"}.])",
       "a\r\n"},
      {R"({"path":"long.txt"})", "    1: " + std::string(237, 'x') + "...", std::string(300, 'x') + "\n"},
      {R"({"path":"long.txt","response_format":"detailed"})", "    1: " + std::string(300, 'x'),
       std::string(300, 'x') + "\n"},
      {R"({"path":"empty.txt"})", "", ""},
  };
  for (const auto& c : cases) {
    Outcome out = call("read_file", c.args);
    ASSERT_FALSE(out.failed()) << c.args << ": " << out.error;
    EXPECT_EQ(out.result.output, c.output) << c.args;
    EXPECT_EQ(out.result.data.at("content"), Json(c.content)) << c.args;
  }
}

TEST_F(FileToolsTest, ReadFileErrors) {
  // The length is given because the third byte is NUL, where a plain C string would end.
  write("bin.dat", std::string("\xff\xfe\x00", 3));
  write("pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  // The cases also fix which check comes first: a wrong response_format on bin.dat is reported
  // instead of its bad bytes, so arguments are parsed before the file is read. Variant names are
  // matched with their case.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"path":"  "})", "path is required"},
      {R"({"path":"missing.txt"})", "path does not exist: missing.txt"},
      {R"({"path":"../x"})", "path does not exist: ../x"},
      {R"({"path":"bin.dat"})", "bin.dat: stream did not contain valid UTF-8"},
      {R"({"path":"bin.dat","response_format":"Detailed"})", "unknown variant `Detailed`, expected `concise` or `detailed`"},
      {R"({"limit":3})", "missing field `path`"},
      {R"("bin.dat")", "invalid type: string \"bin.dat\", expected struct ReadFileArgs"},
      {R"({"path":"workspace://.."})", "path escapes workspace root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("read_file", c.args).error, c.error) << c.args;
  }
  // The PNG signature is enough for read_file to answer with an image, although these bytes are
  // not valid UTF-8 and would be an error as text.
  Outcome image = call("read_file", R"({"path":"pic.png"})");
  ASSERT_FALSE(image.failed()) << image.error;
  EXPECT_EQ(image.result.data.at("mime_type"), Json("image/png"));
  EXPECT_EQ(image.result.data.at("__view_image").at("image_url").get_string().substr(0, 22), "data:image/png;base64,");

  // The global scope lets an absolute path leave the workspace. /dev/zero has no end, so it has to
  // be refused by its kind; reading it until the end would not finish.
  install(ToolPathScope::Global);
  EXPECT_EQ(call("read_file", R"({"path":"/dev/zero"})").error, "/dev/zero is not a regular file");
  EXPECT_EQ(call("view_image", R"({"path":"/dev/zero"})").error, "/dev/zero is not a regular file");

  kelvo_api::tools::ToolExecutionContext bare("t", "u");
  EXPECT_EQ(call("read_file", R"({"path":"x"})", bare).error, "workspace handle is not available");
}

TEST_F(FileToolsTest, ListFilesPagesSortedEntries) {
  fs::create_directories(root_ / "sub");
  write("b.txt", "");
  write("A.txt", "");
  write(".hidden", "");
  fs::create_directory_symlink(root_ / "sub", root_ / "link");
  Outcome out = call("list_files", "{}");
  ASSERT_FALSE(out.failed()) << out.error;
  // Names sort by byte value, so "." comes before "A" and capitals before small letters. A folder
  // gets a slash, but a link to one does not: the entry is described as the link it is.
  EXPECT_EQ(out.result.output, ".hidden\nA.txt\nb.txt\nlink\nsub/");
  EXPECT_EQ(out.result.data.at("path"), Json(""));
  EXPECT_EQ(out.result.data.at("entries").size(), 5u);

  // The names run from 1000 to 1449, all of one width, so sorting them as text gives their numeric
  // order.
  for (int i = 0; i < 450; ++i) write("many/" + std::to_string(1000 + i), "");
  Outcome page = call("list_files", R"({"path":"many"})");
  EXPECT_NE(page.result.output.find("[showing lines 1-200 of 450; next_offset=200]\n[truncated: 250 more lines "
                                    R"(omitted. To continue, call list_files with {"path":"many","offset":200,)"),
            std::string::npos);
  EXPECT_EQ(page.result.data.at("next_offset"), Json(200));
  Outcome tail = call("list_files", R"({"path":"many","offset":400})");
  EXPECT_EQ(tail.result.data.at("shown"), Json(50));
  EXPECT_TRUE(tail.result.data.at("continuation_tool").is_null());
  // An offset past the end gives an empty page, and `entries` is then an empty array, not null.
  Outcome beyond = call("list_files", R"({"path":"many","offset":999})");
  EXPECT_EQ(beyond.result.output, "");
  EXPECT_EQ(beyond.result.data.at("entries"), Json::array());

  // A name with control characters is one quoted line; the entries keep it exact.
  write("odd/tab\there", "");
  write("odd/line\nfeed", "");
  write("odd/plain \"quoted\"", "");
  Outcome odd = call("list_files", R"({"path":"odd"})");
  // Control characters are what triggers quoting; without it the newline would turn one entry into
  // two lines. Plain double quotes do not need it and stay as they are.
  EXPECT_EQ(odd.result.output, "\"line\\nfeed\"\nplain \"quoted\"\n\"tab\\there\"");
  EXPECT_EQ(odd.result.data.at("entries"), (Json::array({"line\nfeed", "plain \"quoted\"", "tab\there"})));
}

TEST_F(FileToolsTest, PagingSaturatesAndFormatsLines) {
  std::vector<std::string> lines = {"a", "b", "c"};
  // An offset of 1 plus the largest 64-bit limit would wrap to 0 and give an empty page. The sum
  // has to stop at the top, which yields the two remaining lines.
  LinePage page = page_lines(lines, 1, UINT64_MAX);
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(page.text, "b\nc");
  EXPECT_EQ(page.shown, 2u);
  EXPECT_EQ(page_lines(lines, 0, 3).truncated, false);
  std::string multibyte;
  // 240 characters of two bytes each are 480 bytes and still fit, so the width counts characters.
  // One more than 240 is cut to 237 plus three dots.
  for (int i = 0; i < 240; ++i) multibyte += "é";
  EXPECT_EQ(format_line(ResponseFormat::Concise, multibyte), multibyte);
  EXPECT_EQ(format_line(ResponseFormat::Concise, std::string(241, 'y')), std::string(237, 'y') + "...");
}

TEST_F(FileToolsTest, ViewImageRecognisesImagesByTheirBytes) {
  // The name says JPEG and the bytes say PNG; the reported type must follow the bytes.
  write("photo.jpg", std::string("\x89PNG\r\n\x1a\n", 8));
  write("sound.wav", "RIFF\0\0\0\0WAVEfmt ");
  // Two bytes of the JPEG mark are not enough to recognise the type; the three in the next file
  // are.
  write("jpeg2", "\xFF\xD8");
  write("jpeg3", "\xFF\xD8\xFF");
  // Eight signature bytes plus the limit less 7 make a file exactly one byte too large: 10485760 -
  // 7 + 8 = 10485761.
  write("big.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(kViewImageMaxBytes - 7, 'x'));
  EXPECT_EQ(call("view_image", R"({"path":"photo.jpg"})").result.data.at("mime_type"), Json("image/png"));
  EXPECT_EQ(call("view_image", R"({"path":"jpeg3"})").result.data.at("mime_type"), Json("image/jpeg"));
  Outcome wav = call("view_image", R"({"path":"sound.wav"})");
  EXPECT_TRUE(wav.result.is_error);
  EXPECT_EQ(wav.result.output, "sound.wav is not a supported image (expected png, jpeg, gif, or webp bytes)");
  EXPECT_TRUE(call("view_image", R"({"path":"jpeg2"})").result.is_error);
  Outcome big = call("view_image", R"({"path":"big.png"})");
  EXPECT_EQ(big.result.output, "image big.png is 10485761 bytes, over the 10485760 byte view_image limit");
  EXPECT_EQ(call("view_image", R"({"path":""})").error, "path is required");
}

}  // namespace
}  // namespace kelvo_tools::testing
