// The workspace backend of a thread bound to a remote runner: files are read
// and written through the runner session, listings, searches, name matching
// and deletions run as POSIX shell commands inside the runner. Paths are
// resolved lexically by the remote Workspace and handed to the session in
// their display form (relative to the runner's root below it). Keeps no
// state beyond the session handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kelvo_base/shell_quote.hpp"
#include "kelvo_tools/backend.hpp"

namespace kelvo_api::remote_runner {
class RemoteRunnerSession;
}

namespace kelvo_tools {

// The text in single quotes for sh, every ' written as '\''.
using kelvo_base::shell_quote;

class RunnerWorkspaceBackend final : public WorkspaceBackend {
 public:
  RunnerWorkspaceBackend(Workspace workspace, std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session);

  // Runs `sh -lc script` in the runner's root; its standard output, or an
  // Error whose text is the command's standard error when it did not exit 0.
  kelvo_base::Task<std::string> run_shell(std::string script);

  kelvo_base::Task<FileText> read_text(std::string path) override;
  kelvo_base::Task<FileText> read_bytes(std::string path) override;
  kelvo_base::Task<DirectoryListing> list_files(std::string path) override;
  kelvo_base::Task<std::string> write_text(std::string path, std::string content) override;
  kelvo_base::Task<EditTextOutcome> edit_text(std::string path, std::string old_string,
                                              std::string new_string) override;
  kelvo_base::Task<EditTextOutcome> multi_edit_text(std::string path, std::vector<TextEdit> edits) override;
  kelvo_base::Task<GrepSearchResult> grep_search(SearchRequest request) override;
  kelvo_base::Task<GlobOutcome> glob(std::string pattern) override;
  kelvo_base::Task<kelvo_edit_core::patch::PatchOutcome> apply_patch(std::string patch) override;
  void note_external_change() noexcept override {}

 private:
  kelvo_base::Task<EditTextOutcome> edit(std::string path, std::vector<TextEdit> edits);

  Workspace workspace_;
  std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession> session_;
};

}  // namespace kelvo_tools
