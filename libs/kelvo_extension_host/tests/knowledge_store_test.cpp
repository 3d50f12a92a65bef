// The file-backed knowledge store: documents and their revisions survive the
// store object, searches rank and filter, and a file it cannot read is
// reported and left alone.
#include "kelvo_extension_host/knowledge_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/storage.hpp"

namespace {

namespace kn = kelvo_api::knowledge;
namespace ms = kelvo_api::memory::memory_scope;
using kelvo_extension_host::FileKnowledgeStore;

// Gives each test its own directory and a runtime to drive the store's coroutines. Stores are
// locals of the tests, so they are gone before these members.
class FileKnowledgeStoreTest : public ::testing::Test {
 protected:
  // Blocks until the task is done and passes on its result. An error in the task comes out as an
  // exception here, which the failure tests rely on.
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // Every document is saved as a Runbook, so tests vary only scope, title, body and tags.
  kn::KnowledgeDocument save(FileKnowledgeStore& store, kelvo_api::memory::MemoryScope scope, std::string title,
                             std::string body, std::vector<std::string> tags = {}) {
    return run(store.save(kn::KnowledgeNewDocument{std::move(scope), kn::KnowledgeKind::Runbook, std::move(title),
                                                   std::move(body), std::move(tags)}));
  }
  // The "data" directory is not created by the fixture, so the first save in a test also shows
  // that the store makes its parent directory.
  std::filesystem::path file() const { return scratch_.path() / "data" / "knowledge.json"; }

  kelvo_base::testing::TempDir scratch_;
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(FileKnowledgeStoreTest, DocumentsAndRevisionsOutliveTheStoreObject) {
  const ms::Project project{"proj"};
  kn::KnowledgeDocument deploy;
  {
    // The inner scope ends this store's life before the second one opens the file, so what that
    // one returns can only come from disk.
    FileKnowledgeStore store(file());
    deploy = save(store, project, "Deploy the API", "Run make deploy, then check the health page.", {"ops"});
    EXPECT_EQ(deploy.id, "kn-1");
    // The slug is the title in lower case with its spaces turned into dashes.
    EXPECT_EQ(deploy.slug, "deploy-the-api");
    EXPECT_EQ(deploy.revision, 1u);
    EXPECT_TRUE(deploy.content_hash.starts_with("sha256:")) << deploy.content_hash;
    kn::KnowledgeDocumentChange change;
    change.body = "Run make release.";
    const auto updated = run(store.update(deploy.id, change));
    EXPECT_EQ(updated.revision, 2u);
    EXPECT_NE(updated.content_hash, deploy.content_hash);
    // A change that changes nothing records no revision.
    EXPECT_EQ(run(store.update(deploy.id, change)).revision, 2u);
  }
  // No separate save or close was needed: each change had already reached the file when its call
  // finished.
  FileKnowledgeStore again(file());
  const auto current = run(again.get(deploy.id));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->body, "Run make release.");
  const auto first = run(again.get_revision(deploy.id, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "Run make deploy, then check the health page.");
  // Only revisions 1 and 2 exist. An unknown revision, like an unknown id below, gives an empty
  // result and not an error.
  EXPECT_FALSE(run(again.get_revision(deploy.id, 3)));
  const auto revisions = run(again.revisions(deploy.id));
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(revisions[0].revision, 1u);
  EXPECT_EQ(revisions[1].revision, 2u);
  EXPECT_FALSE(run(again.get("kn-9")));
  EXPECT_EQ(save(again, project, "Second", "b").id, "kn-2");  // numbers are never reused
  EXPECT_EQ(kelvo_base::read_file(file()).find("sha256:") != std::string::npos, true);
  // The mask keeps just the permission bits. The expected mode is 0600, so group and others can't
  // read the stored documents.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(FileKnowledgeStoreTest, ListAndSearchFilterAndRank) {
  FileKnowledgeStore store(file());
  const ms::Project project{"proj"};
  // Two documents in the queried project, one in another and one global. The word is in the title
  // of the first and only in the body of the second, which lets the ranking be checked.
  const auto in_title = save(store, project, "Database backups", "nightly at two");
  const auto in_body = save(store, project, "Ops notes", "the database is backed up nightly");
  const auto other_project = save(store, ms::Project{"other"}, "Database", "elsewhere");
  const auto global = save(store, ms::Global{}, "Global database rules", "always encrypt");

  kn::KnowledgeListQuery listing;
  listing.scope = project;
  EXPECT_EQ(run(store.list(listing)).size(), 2u);
  listing.limit = 1;
  EXPECT_EQ(run(store.list(listing)).size(), 1u);

  kn::KnowledgeSearchQuery query;
  query.scope = project;
  // The capital letter matters: the second document's body has "database" in lower case, so a
  // case-sensitive search would miss it.
  query.text = "Database";
  auto hits = run(store.search(query));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].document.id, in_title.id);  // a title match ranks first
  EXPECT_EQ(hits[1].document.id, in_body.id);
  EXPECT_NE(hits[1].snippet.find("database is backed up"), std::string::npos) << hits[1].snippet;
  EXPECT_EQ(hits[0].citation.scope_id, "project:proj");
  // Adds the global document to the project's two, giving three. The other project's document has
  // the word in its title and must still stay out.
  query.include_global = true;
  hits = run(store.search(query));
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& hit : hits) EXPECT_NE(hit.document.id, other_project.id);
  // Blank text finds nothing; it does not mean every document.
  query.text = "   ";
  EXPECT_TRUE(run(store.search(query)).empty());

  // Archived documents leave lists and searches unless asked for.
  EXPECT_TRUE(run(store.archive(in_title.id)));
  // The result says whether something changed, so archiving twice gives false, and so does an
  // unknown id, without an error.
  EXPECT_FALSE(run(store.archive(in_title.id)));
  EXPECT_FALSE(run(store.archive("kn-99")));
  // The limit was still 1 from above, which would have made the count of one below true whatever
  // archiving did.
  listing.limit = 50;
  EXPECT_EQ(run(store.list(listing)).size(), 1u);
  listing.include_archived = true;
  EXPECT_EQ(run(store.list(listing)).size(), 2u);
  // Only the archived document contains this word, so an empty result shows that searches skip it.
  query.text = "backups";
  query.include_global = false;
  EXPECT_TRUE(run(store.search(query)).empty());
  EXPECT_EQ(global.scope, kelvo_api::memory::MemoryScope(ms::Global{}));
}

TEST_F(FileKnowledgeStoreTest, LinksAndBadRequests) {
  FileKnowledgeStore store(file());
  const auto a = save(store, ms::Global{}, "A", "a");
  const auto b = save(store, ms::Global{}, "B", "b");
  // The final flag asks for removal: false adds the link, true takes it away.
  const auto linked = run(store.set_link({a.id, b.id, kn::KnowledgeLinkType::Supersedes, false}));
  ASSERT_EQ(linked.links.size(), 1u);
  EXPECT_EQ(linked.links[0].to, b.id);
  // Adding the same link again is accepted and keeps a single entry.
  EXPECT_EQ(run(store.set_link({a.id, b.id, kn::KnowledgeLinkType::Supersedes, false})).links.size(), 1u);
  EXPECT_TRUE(run(store.set_link({a.id, b.id, kn::KnowledgeLinkType::Supersedes, true})).links.empty());

  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  // Each missing id has its own number, so the exact message shows which document was looked for,
  // in particular which end of a link.
  const Case cases[] = {
      {"link to a missing document", [&] { run(store.set_link({a.id, "kn-9", kn::KnowledgeLinkType::RelatesTo, false})); },
       "knowledge document kn-9 not found"},
      {"link from a missing document", [&] { run(store.set_link({"kn-8", a.id, kn::KnowledgeLinkType::RelatesTo, false})); },
       "knowledge document kn-8 not found"},
      {"update of a missing document", [&] { run(store.update("kn-7", {})); }, "knowledge document kn-7 not found"},
      {"revisions of a missing document", [&] { run(store.revisions("kn-6")); }, "knowledge document kn-6 not found"},
      {"blank title", [&] { save(store, ms::Global{}, "  ", "x"); }, "a knowledge document needs a title"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << " succeeded";
    } catch (const kelvo_base::Error& error) {
      // The whole text is compared, so rewording one of these messages in the store means changing
      // the table too.
      EXPECT_EQ(std::string(error.what()), c.message) << c.what;
    }
  }
}

// Something that is not the store's JSON, a FIFO (never waited on) or a
// file past the store's bound (never read whole) is reported, never replaced.
TEST_F(FileKnowledgeStoreTest, AnUnreadableFileIsReportedAndKept) {
  struct Case {
    const char* what;
    std::function<void()> make;
    // Empty for malformed JSON, where any text contains the empty string and so only the common
    // prefix is really checked.
    std::string reason;
    std::function<void()> kept;
  };
  const std::string torn = "{\"documents\": [tor";
  // One byte over the bound: 128 shifted by 20 is 134217728, plus one gives the 134217729 named in
  // the expected message.
  const off_t past_bound = (off_t{128} << 20) + 1;
  const Case cases[] = {
      {"malformed", [&] { kelvo_base::write_file_atomic(file(), torn); }, "",
       [&] { EXPECT_EQ(kelvo_base::read_file(file()), torn); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, ": not a regular file",
       [&] { EXPECT_TRUE(std::filesystem::is_fifo(file())); }},
      {"past the bound", [&] {
         kelvo_base::write_file_atomic(file(), "");
         // Extends the empty file without writing data, so the large size costs little on file
         // systems with sparse files. A failed ASSERT leaves only this lambda, not the test.
         ASSERT_EQ(::truncate(file().c_str(), past_bound), 0);
       },
       ": 134217729 bytes, more than the 134217728 bytes such a file may hold",
       [&] { EXPECT_EQ(std::filesystem::file_size(file()), static_cast<std::uintmax_t>(past_bound)); }},
  };
  // Needed up front because the cases create the file themselves, before any store could make its
  // directory.
  kelvo_base::create_private_directories(file().parent_path());
  for (const Case& c : cases) {
    // Clears what the previous case left; in the first round there is nothing to remove, which is
    // not an error.
    std::filesystem::remove(file());
    c.make();
    // Outside the try block, because opening a store on an unreadable file must not throw; the
    // error belongs to the first operation.
    FileKnowledgeStore store(file());
    try {
      save(store, ms::Global{}, "New", "body");
      ADD_FAILURE() << c.what << ": saved over an unreadable file";
    } catch (const kelvo_base::Error& error) {
      const std::string message = error.what();
      // rfind with position 0 succeeds only at the very start, so this checks a prefix.
      EXPECT_EQ(message.rfind("knowledge store " + file().string() + " cannot be read (left unchanged): ", 0), 0u)
          << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
    }
    // Reading fails as well, on the same store and after the failed save, so the store doesn't
    // fall back to an empty list.
    EXPECT_THROW(run(store.list({})), kelvo_base::Error) << c.what;
    c.kept();
  }
}

// Only the choice of store and its path are checked; no document is saved, so the home directory
// need not exist.
TEST(KnowledgeStoreInstall, TheSectionChoosesWhetherAndWhere) {
  const std::filesystem::path home = "/home/u/.kelvo";
  struct Case {
    std::optional<kelvo_config::KnowledgeConfig> section;
    std::optional<std::string> file;  // none: no store
  };
  kelvo_config::KnowledgeConfig off;
  off.enabled = false;
  kelvo_config::KnowledgeConfig other;
  other.backend = "postgres";
  kelvo_config::KnowledgeConfig relative;
  // Backend names are trimmed and compared without regard to case, so this still selects the file
  // store. Its relative path is taken from the home directory.
  relative.backend = " File ";
  relative.store_path = "kb/docs.json";
  kelvo_config::KnowledgeConfig absolute;
  absolute.store_path = "/srv/kb.json";
  const Case cases[] = {
      {std::nullopt, "/home/u/.kelvo/knowledge/knowledge.json"},
      {off, std::nullopt},
      {other, std::nullopt},
      {relative, "/home/u/.kelvo/kb/docs.json"},
      {absolute, "/srv/kb.json"},
  };
  for (const Case& c : cases) {
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    kelvo_extension_host::install_knowledge_store(builder, c.section, home);
    auto registry = std::move(builder).build();
    const auto& stores = registry->services().knowledge_stores;
    ASSERT_EQ(stores.size(), c.file ? 1u : 0u);
    if (!c.file) continue;
    // The registry holds the store by its interface, so the cast both confirms the concrete type
    // and gives access to file().
    auto* store = dynamic_cast<FileKnowledgeStore*>(stores[0].get());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->file(), *c.file);
  }
}

}  // namespace
