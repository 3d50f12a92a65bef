/*
 * Checks the JSON form of the speech, browser and tool lease records by comparing text exactly.
 * Table rows hold an input, a pointer to a round_trip instantiation and the expected output, so
 * one loop drives records of different types. Refusals go through read_error, which returns the
 * message of a thrown JsonError or "<no error>", so a text that is wrongly accepted fails the
 * comparison too. The remaining checks cover provider sorting and the mapping of method names to
 * bridge commands. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_protocol/chrome.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_protocol/thread_state.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;
using Keys = std::vector<std::string>;

// Leaving out applies to the params record itself: the audio object inside it still writes
// "filename":null, and an absent diarization comes back as false.
TEST(SpeechRecords, ParamsLeaveOutAbsentKeysAndResultsWriteNulls) {
  struct Case {
    const char* name;
    std::string in;
    // Each round_trip<T> has this same signature, so the row picks the record type simply by which
    // instantiation it points at.
    std::string (*trip)(const std::string&);
    const char* out;
  } cases[] = {
      {"transcribe, audio only", R"({"audio":{"bytesBase64":"AA==","mimeType":"audio/wav"}})",
       &round_trip<SpeechTranscribeParams>,
       R"({"audio":{"bytesBase64":"AA==","mimeType":"audio/wav","filename":null},"diarization":false})"},
      {"transcribe, metadata sorted",
       R"({"provider":"p","audio":{"bytesBase64":"","mimeType":"m","filename":"a.wav"},"diarization":true,)"
       R"("metadata":{"z":1,"a":[2]},"extra":0})",
       &round_trip<SpeechTranscribeParams>,
       R"({"provider":"p","audio":{"bytesBase64":"","mimeType":"m","filename":"a.wav"},"diarization":true,)"
       R"("metadata":{"a":[2],"z":1}})"},
      {"transcribe, positional", R"([null,"m",{"bytesBase64":"","mimeType":"x"}])", &round_trip<SpeechTranscribeParams>,
       R"({"model":"m","audio":{"bytesBase64":"","mimeType":"x","filename":null},"diarization":false})"},
      {"synthesize", R"({"text":"hi","voice":"v","audioFormat":"mp3","metadata":{}})", &round_trip<SpeechSynthesizeParams>,
       R"({"text":"hi","voice":"v","audioFormat":"mp3"})"},
      {"transcribe result",
       R"({"provider":"p","model":"m","text":"t","language":null,"durationMillis":null,"segments":[],)"
       R"("providerResponseId":null,"metadata":null})",
       &round_trip<SpeechTranscribeResult>,
       R"({"provider":"p","model":"m","text":"t","language":null,"durationMillis":null,"segments":[],)"
       R"("providerResponseId":null,"metadata":null})"},
  };
  // Reading also accepts an array by position: in [null,"m",{...}] the null leaves provider
  // absent, "m" becomes model and the object becomes audio, while the missing tail takes defaults.
  // An empty metadata object is dropped on writing, and a filled one comes out with sorted keys.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.in), c.out) << c.name;

  EXPECT_EQ(read_error<SpeechSynthesizeParams>(R"({"voice":"v"})"), "missing field `text`");
  // The key missing here belongs to the nested audio object, and the message names it without a
  // path.
  EXPECT_EQ(read_error<SpeechTranscribeParams>(R"({"audio":{"bytesBase64":""}})"), "missing field `mimeType`");
  EXPECT_EQ(read_error<SpeechTranscribeParams>("{}"), "missing field `audio`");

  SpeechProviderDescriptor d;
  d.id = "whisper";
  EXPECT_EQ(keys_of(d), (Keys{"id", "name", "description", "authType", "authLabel", "authenticated", "authDetail",
                              "recommended", "sortOrder", "capabilities", "models"}));
  // One contiguous fragment proves the nulls, the default authType and the order of the three keys
  // together.
  EXPECT_NE(write(d).find(R"("description":null,"authType":"none","authLabel":null)"), std::string::npos);
  EXPECT_EQ(kelvo_base::from_json_text<SpeechProviderDescriptor>(write(d)), d);

  std::vector<SpeechSynthesisProviderDescriptor> list(3);
  list[0].name = "b";
  list[0].sort_order = 1;
  list[1].name = "z";
  list[2].name = "a";
  list[2].sort_order = 1;
  // The entry named "z" keeps the default sort_order, which sorts ahead of 1. The two entries with
  // 1 tie and fall back to the name, so the result is z, a, b.
  sort_speech_providers(list);
  EXPECT_EQ(list[0].name, "z");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_EQ(list[2].name, "b");
}

TEST(ChromeRecords, WrittenAsTheBridgeCommandParams) {
  struct Case {
    const char* name;
    std::string in;
    std::string (*trip)(const std::string&);
    const char* out;
  } cases[] = {
      {"navigate, url only", R"({"url":"https://a"})", &round_trip<ChromeNavigateParams>, R"({"url":"https://a"})"},
      {"navigate with tab", R"({"url":"u","tabId":7})", &round_trip<ChromeNavigateParams>, R"({"tabId":7,"url":"u"})"},
      {"open, active false", R"({"url":"u","active":false})", &round_trip<ChromeTabOpenParams>,
       R"({"url":"u","active":false})"},
      {"open, no active", R"({"url":"u"})", &round_trip<ChromeTabOpenParams>, R"({"url":"u"})"},
      {"snapshot, empty include", R"({"include":[]})", &round_trip<ChromePageSnapshotParams>, "{}"},
      {"snapshot, nothing", "{}", &round_trip<ChromePageSnapshotParams>, "{}"},
      {"get text", R"({"ref":"e1","other":true})", &round_trip<ChromePageGetTextParams>, R"({"ref":"e1"})"},
      {"debug read", R"({"tabId":1,"limit":20})", &round_trip<ChromeDebugReadParams>, R"({"tabId":1,"limit":20})"},
      {"permissions list", "{}", &round_trip<ChromePermissionsListParams>, "{}"},
      {"permissions update, null perms", R"({"origin":"o","perms":null})", &round_trip<ChromePermissionsUpdateParams>,
       R"({"origin":"o","perms":null})"},
      {"group", R"({"tabIds":[1,2],"title":"t"})", &round_trip<ChromeTabsGroupParams>, R"({"tabIds":[1,2],"title":"t"})"},
      {"recording stop", R"({"recordingId":"r"})", &round_trip<ChromeRecordingStopParams>, R"({"recordingId":"r"})"},
  };
  // Key order comes from the record, not the input: url then tabId is written as tabId then url.
  // An empty include list vanishes, but active false stays, because false differs from not given.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.in), c.out) << c.name;

  // perms is required yet nullable: the table accepts an explicit null, and only a missing key is
  // refused.
  EXPECT_EQ(read_error<ChromePermissionsUpdateParams>(R"({"origin":"o"})"), "missing field `perms`");
  EXPECT_EQ(read_error<ChromeNavigateParams>(R"({"tabId":1})"), "missing field `url`");
  EXPECT_EQ(read_error<ChromeTabsGroupParams>(R"({"tabIds":["1"]})"),
            "invalid type: string \"1\", expected i64");

  // Command names can't be made by stripping "chrome/": tabs becomes tab, the debug methods gain
  // "/read", and update becomes set. An unknown method gives an empty string.
  EXPECT_EQ(chrome_bridge_command("chrome/tabs/navigate"), "tab/navigate");
  EXPECT_EQ(chrome_bridge_command("chrome/debug/console"), "debug/console/read");
  EXPECT_EQ(chrome_bridge_command("chrome/debug/network"), "debug/network/read");
  EXPECT_EQ(chrome_bridge_command("chrome/permissions/update"), "permissions/set");
  EXPECT_EQ(chrome_bridge_command("chrome/unknown"), "");
}

}  // namespace
}  // namespace kelvo_protocol

namespace kelvo_protocol {
namespace {

using namespace records_test;

TEST(ToolExecutorLeaseRecord, ReadStrictly) {
  const std::string lease = R"({"threadId":"t","leaseId":"l","generation":3,"contractVersion":1})";
  EXPECT_EQ(round_trip<ToolExecutorLease>(lease), lease);
  // Unlike the browser params, where "other" is silently dropped, the lease refuses any key
  // outside its four.
  EXPECT_EQ(read_error<ToolExecutorLease>(R"({"threadId":"t","leaseId":"l","generation":3,"contractVersion":1,"x":0})"),
            "unknown field `x`, expected one of `threadId`, `leaseId`, `generation`, `contractVersion`");
  EXPECT_EQ(read_error<ToolExecutorLease>(R"({"threadId":"t","leaseId":"l","contractVersion":1})"),
            "missing field `generation`");
  // A number in quotes is not converted, so "3" is a type error even though its digits would fit.
  EXPECT_EQ(read_error<ToolExecutorLease>(R"({"threadId":"t","leaseId":"l","generation":"3","contractVersion":1})"),
            "invalid type: string \"3\", expected u64");
}

}  // namespace
}  // namespace kelvo_protocol
