// `kelvo exec`: the help text, the set-up steps in their order (options,
// prompt, configuration, backend check, runtime, in-process app server) and
// the optional API transcript of the run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo_app_client::transcript {
class TranscriptRecorder;
}  // namespace kelvo_app_client::transcript

namespace kelvo::exec {

// Writes a transcript, creating its folders; a new file is 0600 whatever
// the umask. Throws kelvo_base::Error.
void write_transcript(const std::filesystem::path& path, const std::string& jsonl);
// A recorder that writes each record to `path` as it comes (the file made
// as write_transcript makes it), so that what was recorded survives a
// session that never ends cleanly. Throws kelvo_base::Error.
kelvo_app_client::transcript::TranscriptRecorder open_transcript(const std::filesystem::path& path);
// The header record: schema 1, now, version 0.7.21, the working folder
// ("<unknown>" when it cannot be read), the terminal's size (80 by 24
// without a terminal) and `features`.
void push_transcript_header(kelvo_app_client::transcript::TranscriptRecorder& recorder,
                            std::vector<std::string> features);
// With the features "exec" and "app-server".
void push_exec_transcript_header(kelvo_app_client::transcript::TranscriptRecorder& recorder);

// `arguments` are the words after "exec". Throws kelvo_base::Error.
kelvo_base::Task<void> run_exec_cli(std::vector<std::string> arguments);

}  // namespace kelvo::exec
