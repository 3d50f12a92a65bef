#include "kelvo_tools/read_only_command.hpp"

#include <gtest/gtest.h>

namespace kelvo_tools {
namespace {

// Every line here that writes, runs a program not known to read, or reads
// in a way this reading cannot follow must answer false: a false true lets
// a writer run beside other calls.
TEST(ReadOnlyCommand, OnlyLinesThatCertainlyReadAnswerTrue) {
  struct Case {
    const char* line;
    bool reads_only;
  };
  const Case cases[] = {
      {"cat README.md", true},
      {"ls -la src | head -n 20", true},
      {"grep -rn 'TODO: fix' src && wc -l *.cpp", true},
      {"cd src; ls", true},
      {"cat a;", true},
      {"cat \"a file.txt\" 2>/dev/null", true},
      {"cat a 2>&1 | grep b", true},
      {"cat a > /dev/null", true},
      {"cat < a", true},
      {"find . -name '*.cpp' -type f", true},
      {"sort -k2 -t, data | uniq -c", true},
      {"sed -n '10,20p' file.txt", true},
      {"sed -n -e '/^int/p' -e '$p' a.c", true},
      {"rg -n value src", true},
      // Writes, or may.
      {"echo x > out.txt", false},
      {"echo x >> out.txt", false},
      {"cat a >| b", false},
      {"cat a &> /dev/null", false},  // in sh: "cat a &" and then a redirection
      {"cat a | tee b", false},
      {"rm -rf build", false},
      {"find . -name '*.o' -delete", false},
      {"find . -exec touch {} ;", false},
      {"find . -name *.o", false},  // the glob may expand to "-delete"
      {"sort -o out data", false},
      {"sort -rno out data", false},
      {"sort --out=x data", false},
      {"uniq in out", false},
      {"sed -i 's/a/b/' f", false},
      {"sed -n 'w out' f", false},
      {"sed 's/a/b/w out' f", false},
      {"sed -f script f", false},
      {"rg --pre ./run x", false},
      {"rg --pre=./run x", false},
      // Runs something the line does not show.
      {"cat $(ls)", false},
      {"cat `ls`", false},
      {"cat \"$HOME/x\"", false},
      {"cat $FILE", false},
      {"A=1 cat x", false},
      {"./cat x", false},
      {"/bin/cat x", false},
      {"(cat x)", false},
      {"{ cat x; }", false},
      {"cat <(ls)", false},
      {"cat <<EOF", false},
      {"cat x &", false},
      {"cat x |& grep y", false},
      {"cat x\nrm y", false},
      {"cat x # comment", false},
      {"cat a\\ b", false},
      {"cat 'unclosed", false},
      {"cat x |", false},
      {"| cat x", false},
      {"", false},
      {"git status", false},
      {"make", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_only_reads("bash", c.line), c.reads_only) << c.line;
  }
}

TEST(ReadOnlyCommand, OnlyThePosixShellsAreRead) {
  for (const char* shell : {"sh", "/bin/bash", "/usr/bin/zsh", "dash"}) {
    EXPECT_TRUE(command_only_reads(shell, "cat README.md")) << shell;
  }
  for (const char* shell : {"fish", "pwsh", "/usr/bin/nu", "cmd.exe", ""}) {
    EXPECT_FALSE(command_only_reads(shell, "cat README.md")) << shell;
  }
}

}  // namespace
}  // namespace kelvo_tools
