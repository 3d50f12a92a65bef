// The knowledge store that ships with the program: every document with its
// whole revision history in one JSON file, "knowledge/knowledge.json" under
// the configuration folder unless `[knowledge] store_path` names another.
//
// Each operation reads the file under an exclusive lock of "<file>.lock" and
// writes it whole (atomically) when it changed, so the terminal UI's server
// and a `kelvo knowledge` run beside it see each other's documents and never
// lose one. A file that cannot be read fails every operation and is never
// overwritten.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/knowledge_store.hpp"

namespace kelvo_api::extension {
class ExtensionRegistryBuilder;
}  // namespace kelvo_api::extension

namespace kelvo_config {
struct KnowledgeConfig;
}  // namespace kelvo_config

namespace kelvo_extension_host {

class FileKnowledgeStore final : public kelvo_api::knowledge::KnowledgeStore {
 public:
  explicit FileKnowledgeStore(std::filesystem::path file);

  const std::filesystem::path& file() const noexcept { return file_; }

  std::string id() const override;
  kelvo_base::Task<kelvo_api::knowledge::KnowledgeDocument> save(
      kelvo_api::knowledge::KnowledgeNewDocument document) override;
  kelvo_base::Task<std::optional<kelvo_api::knowledge::KnowledgeDocument>> get(std::string id) override;
  kelvo_base::Task<std::optional<kelvo_api::knowledge::KnowledgeDocument>> get_revision(
      std::string id, std::uint32_t revision) override;
  kelvo_base::Task<std::vector<kelvo_api::knowledge::KnowledgeDocSummary>> list(
      kelvo_api::knowledge::KnowledgeListQuery query) override;
  kelvo_base::Task<std::vector<kelvo_api::knowledge::KnowledgeSearchResult>> search(
      kelvo_api::knowledge::KnowledgeSearchQuery query) override;
  kelvo_base::Task<kelvo_api::knowledge::KnowledgeDocument> update(
      std::string id, kelvo_api::knowledge::KnowledgeDocumentChange change) override;
  kelvo_base::Task<bool> archive(std::string id) override;
  kelvo_base::Task<kelvo_api::knowledge::KnowledgeDocument> set_link(
      kelvo_api::knowledge::KnowledgeLinkChange change) override;
  kelvo_base::Task<std::vector<kelvo_api::knowledge::KnowledgeRevisionInfo>> revisions(std::string id) override;

 private:
  std::filesystem::path file_;
};

// The store's file: `store_path` when given (a relative one below `home`),
// else home/knowledge/knowledge.json.
std::filesystem::path knowledge_store_file(const std::optional<kelvo_config::KnowledgeConfig>& config,
                                           const std::filesystem::path& home);

// Registers the file store unless `[knowledge]` turns it off (enabled =
// false) or names another backend than "file"; reads nothing yet.
void install_knowledge_store(kelvo_api::extension::ExtensionRegistryBuilder& builder,
                             const std::optional<kelvo_config::KnowledgeConfig>& config,
                             const std::filesystem::path& home);
// The same with the `[knowledge]` section of the loaded configuration.
void install_knowledge_store(kelvo_api::extension::ExtensionRegistryBuilder& builder, const std::filesystem::path& home);

}  // namespace kelvo_extension_host
