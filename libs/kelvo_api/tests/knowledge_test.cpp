/*
 * Checks the JSON text of knowledge documents, summaries, links, search results and events, and
 * how a document is reduced to its summary. Values are written and compared with exact bytes, or
 * written, read back and compared with the original, so key names and key order are part of what
 * is held fixed. The refusal tests gather the reader's error texts through read_error into a
 * table, then compare them with the wanted words in one loop. A shared helper builds the sample
 * document, whose fixed ids, times and revision show up again in the expected texts.
 */
#include "kelvo_api/knowledge.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/knowledge_store.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::knowledge {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

kelvo_base::DateTime at(const char* text) { return kelvo_base::parse_rfc3339(text); }

using kelvo_base::testing::read_error;

// The body is the one part that varies, since a summary's byte count and preview are derived from
// it. The other values are spelled out in the expected summary text further down, so a change here
// has to be made there too.
KnowledgeDocument document(std::string body) {
  KnowledgeDocument d;
  d.id = "doc-1";
  d.scope = memory::memory_scope::Project{"kelvo"};
  d.kind = KnowledgeKind::Runbook;
  d.slug = "release";
  d.title = "Release";
  d.status = KnowledgeStatus::Draft;
  d.source = KnowledgeSource::Agent;
  d.tags = {"ops", "release"};
  d.links = {{KnowledgeLinkType::Supersedes, "doc-0"}, {KnowledgeLinkType::RelatesTo, "doc-2"}};
  d.revision = 3;
  d.content_hash = "h";
  d.body = std::move(body);
  d.created_at = at("2024-05-01T10:00:00Z");
  d.updated_at = at("2024-05-02T10:00:00Z");
  return d;
}

TEST(KnowledgeKind, ParsesTheSevenWordsExactlyAndKeepsEveryOtherText) {
  struct Case {
    const char* text;
    bool custom;
  };
  // The custom rows sit close to known words. "Runbook" and " runbook" would become the known
  // kind, and lose their own spelling, if parse folded case or trimmed spaces.
  const Case cases[] = {
      {"memory", false},  {"requirement", false}, {"decision", false}, {"research", false},
      {"runbook", false}, {"artifact", false},    {"note", false},     {"Runbook", true},
      {" runbook", true}, {"run-book", true},     {"", true},          {"playbook", true},
  };
  for (const Case& c : cases) {
    const KnowledgeKind kind = KnowledgeKind::parse(c.text);
    EXPECT_EQ(kind.is_custom(), c.custom) << c.text;
    EXPECT_EQ(kind.text(), c.text);
    // A kind is written as a bare JSON string, known or custom alike, so reading it back has to
    // sort it into the same class again from the text alone.
    EXPECT_EQ(to_json_string(kind), to_json_string(kelvo_base::Json(c.text)));
    EXPECT_EQ(from_json_text<KnowledgeKind>(to_json_string(kind)), kind) << c.text;
  }
  EXPECT_EQ(KnowledgeKind::parse("runbook"), KnowledgeKind(KnowledgeKind::Runbook));
  EXPECT_EQ(read_error<KnowledgeKind>("5"), "invalid type: integer `5`, expected a string");
}

TEST(KnowledgeDocument, SummaryCutsThePreviewAtCharacters) {
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t bytes;
    std::string preview;
  };
  // Tells a cut by characters from one by bytes: 200 characters of two bytes make 400 bytes, and
  // the preview keeps 160 characters, which is 320 bytes, plus the dots. A cut after 160 bytes
  // would keep 80 characters. The byte count is that of the whole body, not of the preview.
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "\xc3\xa9";  // é
  const Case cases[] = {
      {"exactly 160 characters", std::string(160, 'a'), 160, std::string(160, 'a')},
      {"161 characters", std::string(161, 'a'), 161, std::string(160, 'a') + "..."},
      {"two-byte characters", two_byte, 400, two_byte.substr(0, 320) + "..."},
      {"empty body", "", 0, ""},
  };
  for (const Case& c : cases) {
    const KnowledgeDocument d = document(c.body);
    const KnowledgeDocSummary s = d.summary();
    EXPECT_EQ(s.byte_count, c.bytes) << c.name;
    EXPECT_EQ(s.preview, c.preview) << c.name;
  }
  const KnowledgeDocument d = document("body");
  // The copy is compared after the call to show that making a summary leaves its document as it
  // was.
  const KnowledgeDocument before = d;
  const KnowledgeDocSummary s = d.summary();
  EXPECT_EQ(d, before);
  // The summary carries byteCount and preview where the document has contentHash and body. Its
  // keys are camelCase while link types keep their underscores, as in relates_to.
  EXPECT_EQ(
      to_json_string(s),
      R"({"id":"doc-1","scope":{"Project":"kelvo"},"kind":"runbook","slug":"release","title":"Release","status":"draft","source":"agent","tags":["ops","release"],"links":[{"type":"supersedes","to":"doc-0"},{"type":"relates_to","to":"doc-2"}],"revision":3,"byteCount":4,"preview":"body","createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z"})");
  KnowledgeDocument custom = document("x");
  custom.kind = KnowledgeKind::parse("Playbook");
  EXPECT_EQ(custom.summary().kind.text(), "Playbook");
}

TEST(KnowledgeRecords, FormsAndRefusals) {
  // Tags and links are left out here: they read as empty lists and are then written as [], so the
  // text that comes back is longer than the one read.
  const char* bare =
      R"({"id":"d","scope":"Global","kind":"note","slug":"s","title":"t","status":"active","source":"user","revision":1,"contentHash":"h","body":"b","createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})";
  EXPECT_EQ(
      to_json_string(from_json_text<KnowledgeDocument>(bare)),
      R"({"id":"d","scope":"Global","kind":"note","slug":"s","title":"t","status":"active","source":"user","tags":[],"links":[],"revision":1,"contentHash":"h","body":"b","createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})");
  const KnowledgeDocument full = document("hello");
  EXPECT_EQ(from_json_text<KnowledgeDocument>(to_json_string(full)), full);
  const KnowledgeSearchResult hit{full.summary(), 0.5f, "hel",
                                  KnowledgeCitation{"doc-1", "project:kelvo", "Release", "hel", 500}};
  EXPECT_EQ(from_json_text<KnowledgeSearchResult>(to_json_string(hit)), hit);
  EXPECT_EQ(to_json_string(KnowledgeRevisionInfo{2, "h2", at("2024-05-01T10:00:00Z")}),
            R"({"revision":2,"contentHash":"h2","createdAt":"2024-05-01T10:00:00Z"})");

  std::string with_status = bare;
  // The lengths 8 and 12 cover the searched texts with their quotes, so exactly the old word or
  // number is replaced. Both must match the spelling in the text above, because replace throws
  // when find comes back without a position.
  with_status.replace(with_status.find("\"active\""), 8, "\"Active\"");
  std::string big_revision = bare;
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit revision can hold. It has to
  // be refused, not wrapped to 0.
  big_revision.replace(big_revision.find("\"revision\":1"), 12, "\"revision\":4294967296");
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // The errors are produced while the table is built, as the rows read different types. In the
  // last row a link is given as an array, its fields by position, and the third element has no
  // field to go to.
  const Case cases[] = {
      {"status capitalised", read_error<KnowledgeDocument>(with_status),
       "unknown variant `Active`, expected one of `active`, `draft`, `superseded`, `archived`"},
      {"revision beyond 32 bits", read_error<KnowledgeDocument>(big_revision),
       "invalid value: integer `4294967296`, expected u32"},
      {"link type in camelCase", read_error<KnowledgeLink>(R"({"type":"relatesTo","to":"d"})"),
       "unknown variant `relatesTo`, expected one of `relates_to`, `supersedes`, `derived_from`, `contradicts`, "
       "`duplicates`"},
      {"source in object form", read_error<KnowledgeLink>(R"({"type":{"duplicates":null},"to":"d"})"), ""},
      {"summary without preview",
       read_error<KnowledgeDocSummary>(
           R"({"id":"d","scope":"Global","kind":"note","slug":"s","title":"t","status":"active","source":"import","revision":1,"byteCount":1,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})"),
       "missing field `preview`"},
      {"citation score negative",
       read_error<KnowledgeCitation>(R"({"docId":"d","scopeId":"global","title":"t","snippet":"s","scoreMillis":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {"array longer than the table", read_error<KnowledgeLink>(R"(["supersedes","d","x"])"),
       "invalid length 3, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(KnowledgeEvents, PayloadForms) {
  // The events' own keys use underscores, as link_type and doc_id, unlike the camelCase keys of
  // the documents and summaries.
  EXPECT_EQ(to_json_string(KnowledgeLinked{"a", "b", KnowledgeLinkType::DerivedFrom, true, at("2024-05-01T10:00:00Z")}),
            R"({"from":"a","to":"b","link_type":"derived_from","removed":true,"timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(to_json_string(KnowledgeArchived{"d", at("2024-05-01T10:00:00Z")}),
            R"({"doc_id":"d","timestamp":"2024-05-01T10:00:00Z"})");
  // A saved event carries the document's summary, so the body itself is not part of the event.
  const KnowledgeSaved saved{document("b").summary(), at("2024-05-01T10:00:00Z")};
  EXPECT_EQ(from_json_text<KnowledgeSaved>(to_json_string(saved)), saved);

  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // A key in the wrong spelling is not taken for the right one: linkType is passed over, and the
  // error then names link_type as missing. The flag removed has no default either, so a link event
  // must say which way it went.
  const Case cases[] = {
      {"link type key in camelCase",
       read_error<KnowledgeLinked>(
           R"({"from":"a","to":"b","linkType":"supersedes","removed":false,"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `link_type`"},
      {"linked without removed",
       read_error<KnowledgeLinked>(
           R"({"from":"a","to":"b","link_type":"supersedes","timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `removed`"},
      {"archived with camelCase id",
       read_error<KnowledgeArchived>(R"({"docId":"d","timestamp":"2024-05-01T10:00:00Z"})"), "missing field `doc_id`"},
      {"updated without document", read_error<KnowledgeUpdated>(R"({"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `document`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

}  // namespace
}  // namespace kelvo_api::knowledge
