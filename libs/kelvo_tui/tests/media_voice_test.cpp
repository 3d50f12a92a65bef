// Voice dictation: the settings, the Space-key rules, the recorder's stop
// ladder against scripted recorders, and the whole flow through the app with
// the scripted client answering "speech/transcribe".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/voice/state.hpp"
#include "prompt_support.hpp"

namespace kelvo_tui::app::voice {
namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::TempDir;
using kelvo_term::KeyEventKind;
using std::chrono::milliseconds;
using namespace std::string_literals;

// Settings and recorders take their variables from this map, so a test names the ones it wants and
// env({}) stands for an empty environment.
kelvo_config::EnvLookup env(std::map<std::string, std::string, std::less<>> vars) {
  return kelvo_config::env_from_map(std::move(vars));
}

// The stream is a temporary that closes at the end of its statement. The script is therefore
// complete and no longer open for writing when a test runs it; Linux refuses to execute a file
// that is still open for writing. Calling again with the same name replaces the script.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(VoiceSettings, EnvironmentOverridesTheConfigurationValueByValue) {
  TuiUserConfig config;
  config.voice_enabled = true;
  config.voice_mode = VoiceMode::Tap;
  config.voice_model = "configured-model";
  config.voice_hold_idle_stop_millis = 900;
  // Four kinds of value at once: a blank one, one with spaces to trim, a number with a leading
  // plus, and a plain one. Mode has no variable here, so Tap must come through from the
  // configuration.
  VoiceState state = VoiceState::from_config(
      config, env({{"KELVO_VOICE_MODEL", "  \t "}, {"KELVO_VOICE_PROVIDER", " openai "},
                   {"KELVO_VOICE_HOLD_IDLE_STOP_MS", "+1500"}, {"KELVO_VOICE_MIME_TYPE", "audio/ogg"}}));
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.mode, VoiceMode::Tap);
  EXPECT_EQ(state.model, "configured-model") << "a blank variable leaves the configuration in force";
  EXPECT_EQ(state.provider, "openai");
  EXPECT_EQ(state.hold_idle_stop, milliseconds(1500));
  EXPECT_EQ(state.mime_type, "audio/ogg");

  // A negative number, a fraction, a word and a number too large for the type each leave the
  // configured 900 ms in force; none becomes zero or a clamped limit.
  for (const char* bad : {"-5", "1.5", "soon", "99999999999999999999999"}) {
    EXPECT_EQ(VoiceState::from_config(config, env({{"KELVO_VOICE_HOLD_IDLE_STOP_MS", bad}})).hold_idle_stop,
              milliseconds(900))
        << bad;
  }
  const VoiceState defaults = VoiceState::from_config(TuiUserConfig{}, env({}));
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.mode, VoiceMode::Hold);
  EXPECT_EQ(defaults.mime_type, "audio/wav");
  EXPECT_EQ(defaults.hold_idle_stop, milliseconds(2000));
  EXPECT_EQ(defaults.command_status(),
            "Voice mode disabled (hold). Recorder: not configured. Provider: default. Model: default. Language: default.");
}

TEST(VoiceSettings, CommandArgumentsAndAutomaticRecorders) {
  using A = VoiceCommandAction;
  // An empty argument toggles, surrounding spaces are dropped, and "disable" is another word for
  // off. Matching is case-sensitive: " Status" is refused, and the message quotes it already
  // trimmed.
  EXPECT_EQ(std::get<A>(parse_voice_command("")), A::Toggle);
  EXPECT_EQ(std::get<A>(parse_voice_command("  status ")), A::Status);
  EXPECT_EQ(std::get<A>(parse_voice_command("disable")), A::Off);
  EXPECT_EQ(std::get<std::string>(parse_voice_command(" Status")),
            "Unknown /voice argument 'Status'. Use /voice, /voice hold, /voice tap, /voice off, or /voice status.");

  TempDir dir;
  // Folder a holds a real rec beside a directory named arecord; folder b holds a real arecord
  // script. The lookups below combine the two through PATH.
  fs::create_directories(dir.path() / "a" / "arecord");  // a folder does not count
  script(dir.path() / "a", "rec", "");
  fs::create_directories(dir.path() / "b");
  script(dir.path() / "b", "arecord", "");
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  EXPECT_EQ(auto_record_command(env({{"PATH", a + ":" + b}})), "rec -q -t wav -");
  EXPECT_EQ(find_recorder("arecord", env({{"PATH", a}})), std::nullopt);
  EXPECT_EQ(auto_record_command(env({{"PATH", b}})), "arecord -q -f S16_LE -r 16000 -c 1 -t wav -");
  // Without a PATH there is nowhere to look, so no recorder is chosen.
  EXPECT_EQ(auto_record_command(env({})), std::nullopt);
}

// A recording that waits for its stop; `toggle` marks a toggled one.
ActiveRecording running_recording(kelvo_base::Runtime& runtime, Instant now, bool toggle = false) {
  // Recorder::spawn needs an executor, so it runs in a coroutine on the runtime. The closure is a
  // named local because the coroutine uses its captures until block_on returns. The runtime must
  // outlive the recording handed back.
  auto spawning = [&]() -> kelvo_base::Task<Recorder> {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return Recorder::spawn(ex, "sleep 30", env({}));
  };
  return ActiveRecording{runtime.block_on(spawning()), now, now, toggle, false};
}

TEST(VoiceKeys, SpaceFollowsTheModeTheKeyKindAndTheComposer) {
  kelvo_base::Runtime runtime;
  // Time is passed in as an argument, so the limits below can be checked to the microsecond
  // without waiting. One hour past the clock's zero keeps t0 apart from a default Instant.
  const Instant t0 = Instant{} + std::chrono::hours(1);
  VoiceState state;
  state.enabled = true;
  auto space = [](KeyEventKind kind, std::uint8_t modifiers = kelvo_term::kNone) {
    return kelvo_term::KeyEvent{kelvo_term::KeyCode::character(U' '), modifiers, kind};
  };
  using O = VoiceKeyOutcome;
  // One key event and the state it meets. `blank` says whether the composer holds no text; the
  // rows show it deciding whether a recording may start.
  struct Case {
    VoiceMode mode;
    KeyEventKind kind;
    bool recording, blank;
    O expected;
  };
  // Tap acts on press and repeat and only swallows the release. Hold starts on press or repeat,
  // swallows repeats while recording and stops on release. A release with nothing recording is
  // ignored in both modes.
  const Case cases[] = {
      {VoiceMode::Tap, KeyEventKind::Press, true, true, O::Stop},
      {VoiceMode::Tap, KeyEventKind::Repeat, true, true, O::Stop},
      {VoiceMode::Tap, KeyEventKind::Press, false, true, O::Start},
      {VoiceMode::Tap, KeyEventKind::Press, false, false, O::Ignored},
      {VoiceMode::Tap, KeyEventKind::Release, true, true, O::Consumed},
      {VoiceMode::Tap, KeyEventKind::Release, false, true, O::Ignored},
      {VoiceMode::Hold, KeyEventKind::Press, false, true, O::Start},
      {VoiceMode::Hold, KeyEventKind::Repeat, false, true, O::Start},
      {VoiceMode::Hold, KeyEventKind::Press, false, false, O::Ignored},
      {VoiceMode::Hold, KeyEventKind::Repeat, true, true, O::Consumed},
      {VoiceMode::Hold, KeyEventKind::Release, true, true, O::Stop},
      {VoiceMode::Hold, KeyEventKind::Release, false, true, O::Ignored},
  };
  for (const Case& c : cases) {
    state.mode = c.mode;
    // A real recorder process is started only for the rows that need one, and the reset below
    // keeps it from leaking into the next row.
    if (c.recording) state.recording = running_recording(runtime, t0);
    EXPECT_EQ(state.handle_key(space(c.kind), c.blank, t0), c.expected)
        << (c.mode == VoiceMode::Tap ? "tap " : "hold ") << static_cast<int>(c.kind) << " " << c.recording;
    state.recording.reset();
  }
  state.mode = VoiceMode::Hold;
  // The composer is blank and nothing is recording, so Control alone is what makes this press
  // ignored.
  EXPECT_EQ(state.handle_key(space(KeyEventKind::Press, kelvo_term::kControl), true, t0), O::Ignored);
  // A second tap in hold mode stops after 1.2 s, not before.
  state.recording = running_recording(runtime, t0);
  // Both presses meet the same recording begun at t0: 1100 ms is too early, and exactly 1200 ms
  // already counts.
  EXPECT_EQ(state.handle_key(space(KeyEventKind::Press), true, t0 + milliseconds(1100)), O::Consumed);
  EXPECT_EQ(state.handle_key(space(KeyEventKind::Press), true, t0 + milliseconds(1200)), O::Stop);
  // The idle stop once Space events stop arriving.
  state.hold_idle_stop = milliseconds(0);
  // Even a limit of zero does not stop a recording before note_space_event has been called.
  EXPECT_EQ(state.take_idle_hold_recording(t0), std::nullopt) << "no Space event seen yet";
  state.note_space_event(t0);
  // Taking the recording moves it out of the state, which is why the state holds none afterwards.
  EXPECT_TRUE(state.take_idle_hold_recording(t0));
  EXPECT_FALSE(state.recording);
  // A limit too long for the clock's own unit never stops the recording,
  // and one just reached still does.
  state.recording = running_recording(runtime, t0);
  state.note_space_event(t0);
  state.hold_idle_stop = milliseconds::max();
  EXPECT_EQ(state.take_idle_hold_recording(t0 + std::chrono::hours(24 * 365)), std::nullopt);
  state.hold_idle_stop = milliseconds(1500);
  // One microsecond short of 1500 ms. Rounding the elapsed time to whole milliseconds would stop
  // the recording here.
  EXPECT_EQ(state.take_idle_hold_recording(t0 + std::chrono::microseconds(1499999)), std::nullopt);
  EXPECT_TRUE(state.take_idle_hold_recording(t0 + milliseconds(1500)));
  // Space types while a toggled recording runs.
  state.recording = running_recording(runtime, t0, true);
  // The last argument above marks the recording as toggled, so the same press that would be
  // consumed in hold mode is now left for the composer.
  EXPECT_EQ(state.handle_key(space(KeyEventKind::Press), true, t0), O::Ignored);
  EXPECT_EQ(state.footer_hint(true), "  voice:recording");
  // Cancelling drops the recording, and the hint falls back from the running state to the one for
  // hold mode.
  state.cancel();
  EXPECT_EQ(state.footer_hint(true), "  hold Space to speak");
  EXPECT_EQ(state.footer_hint(false), std::nullopt);
}

// Runs shell scripts as recorders and stops them, to see how far the signals have to go and which
// audio or error comes back. The script's body sets the traps and writes the audio; the fixture
// adds the ready mark and an endless loop, so a script that does not exit by itself ends only
// through a signal.
class RecorderLadder : public ::testing::Test {
 protected:
  // Starts the script, waits until it has set its traps, and stops it.
  std::string stop(const std::string& body) {
    const fs::path ready = dir_.path() / "ready";
    // One test calls stop() several times in the same folder, so a mark left by the previous
    // script would end the wait too soon.
    fs::remove(ready);
    // The mark is made after the body, so once it exists the traps are set and the audio is
    // written. The sleeps are short because a shell runs a trap only after its current command has
    // ended.
    const fs::path path = script(dir_.path(), "rec.sh", body + "\n: > " + ready.string() + "\nwhile :; do sleep 0.02; done");
    kelvo_base::Runtime runtime;
    auto run = [&]() -> kelvo_base::Task<std::string> {
      auto ex = co_await boost::asio::this_coro::executor;
      Recorder recorder = Recorder::spawn(ex, path.string(), env({}));
      // Waits up to about 5 s for the mark. A signal sent before the trap is set would end the
      // shell by default and test nothing.
      for (int i = 0; i < 500 && !fs::exists(ready); ++i) {
        auto pausing = kelvo_base::sleep(milliseconds(10));
        co_await std::move(pausing);
      }
      // Explicit timings keep a recorder that ignores signals from holding up the test for long.
      auto finishing = finish_recording(std::move(recorder), RecorderTimings{milliseconds(300), milliseconds(300),
                                                                             milliseconds(1000)});
      co_return co_await std::move(finishing);
    };
    return runtime.block_on(run());
  }
  std::string error_of(const std::string& body) {
    try {
      stop(body);
    } catch (const kelvo_base::Error& error) {
      return error.what();
    }
    // A marker instead of an empty string, so a missing exception cannot be mistaken for an empty
    // message.
    return "<no error>";
  }
  TempDir dir_;
};

TEST_F(RecorderLadder, InterruptThenTerminateThenKill) {
  // Each script gives way one step later than the one before: the first exits on SIGINT, the
  // second ignores it and exits on SIGTERM, the third ignores both and ends by SIGKILL, which
  // cannot be trapped. The audio printed before the signal is returned in all three cases.
  EXPECT_EQ(stop("trap 'exit 0' INT\nprintf RIFFwave"), "RIFFwave") << "stops on SIGINT";
  EXPECT_EQ(stop("trap '' INT\ntrap 'exit 0' TERM\nprintf RIFFterm"), "RIFFterm") << "SIGTERM after the wait";
  EXPECT_EQ(stop("trap '' INT TERM\nprintf RIFFkill"), "RIFFkill") << "killed, its audio kept";
  EXPECT_EQ(error_of("trap 'echo \"  mic busy \" >&2; exit 1' INT"), "mic busy")
      << "no audio and a message: the message";
}

TEST_F(RecorderLadder, ARecorderThatFailedOnItsOwnGivesItsError) {
  kelvo_base::Runtime runtime;
  // The command is taken by value so that the coroutine keeps its own copy while it is suspended.
  auto run = [&](std::string command) -> kelvo_base::Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    Recorder recorder = Recorder::spawn(ex, command, env({}));  // no SHELL: /bin/sh
    // Waits for the process to exit by itself, so finish_recording meets a recorder that is
    // already gone rather than one it has to stop.
    for (int i = 0; i < 500 && !recorder.exit_status(); ++i) {
      auto pausing = kelvo_base::sleep(milliseconds(10));
      co_await std::move(pausing);
    }
    try {
      auto finishing = finish_recording(std::move(recorder));
      co_return co_await std::move(finishing);
    } catch (const kelvo_base::Error& error) {
      // Failures become text with a prefix, so one comparison covers both results and an error
      // cannot pass for audio.
      co_return std::string("error: ") + error.what();
    }
  };
  auto command = [&](const std::string& body) { return script(dir_.path(), "fail.sh", body).string(); };
  EXPECT_EQ(runtime.block_on(run(command("echo 'no audio device' >&2; exit 1"))), "error: no audio device");
  // With nothing on standard error, the message is built from the exit status instead.
  EXPECT_EQ(runtime.block_on(run(command("exit 3"))), "error: recording command exited with exit status: 3");
  EXPECT_EQ(runtime.block_on(run(command("exit 0"))), "") << "a clean exit without audio is empty audio";
}

// The flow through the app: Space, the recorder, "speech/transcribe", the composer.
class Dictation : public ::testing::Test {
 protected:
  // Builds the app around a client with canned answers, a clock moved by hand and an empty
  // environment, in tap mode. The configuration folder is set before the app starts, so settings
  // saved by a test land in the scratch folder.
  void SetUp() override {
    ::setenv("KELVO_CONFIG_DIR", dir_.path().c_str(), 1);
    client_ = kelvo_tui::testing::prompt_client();
    client_->results["commands/list"] = kelvo_base::parse_json(R"({"commands":[]})");
    // The transcript has spaces at both ends on purpose: the tests expect "hello world", so
    // trimming is checked along the way.
    client_->results["speech/transcribe"] =
        kelvo_base::parse_json(R"({"provider":"fake","model":"whisper","text":"  hello world ","segments":[]})");
    app_ = kelvo_tui::testing::start_app(client_);
    app_->clock = &clock_;
    app_->voice.enabled = true;
    app_->voice.mode = VoiceMode::Tap;
    // With no variables, a recorder installed on the host cannot be picked up through PATH.
    app_->voice.env = env({});
    // The s suffix makes a std::string of all 16 bytes; a plain literal would be cut at its first
    // zero byte.
    std::ofstream(dir_.path() / "fixture.wav") << "RIFF\x24\0\0\0WAVEfmt "s;
  }
  // The variable belongs to the whole process, so it must not stay behind for later tests.
  void TearDown() override { ::unsetenv("KELVO_CONFIG_DIR"); }

  // A recorder that sends the fixture and waits for SIGINT; `ready()` once
  // its trap is set.
  void waiting_recorder() {
    // The order matters: trap, then audio, then the mark. Once ready() is true the fixture has
    // been written and SIGINT leads to a clean exit.
    app_->voice.configured_record_command =
        script(dir_.path(), "rec.sh",
               "trap 'exit 0' INT\ncat " + (dir_.path() / "fixture.wav").string() + "\n: > " +
                   (dir_.path() / "ready").string() + "\nwhile :; do sleep 0.02; done")
            .string();
  }
  bool ready() const { return fs::exists(dir_.path() / "ready"); }
  void recorder(const std::string& body) {
    app_->voice.configured_record_command = script(dir_.path(), "rec.sh", body).string();
  }
  // Presses Space, then runs the loop's dictation duties until `done`.
  template <typename Done>
  void press_space_and_run(Done done) {
    auto run = [&]() -> kelvo_base::Task<void> {
      auto pressing = handle_input_event(*app_, kelvo_term::key(kelvo_term::KeyCode::character(U' ')));
      co_await std::move(pressing);
      // `done` is checked before each round, so a predicate that is true from the start means the
      // key press alone, with no duties run. Otherwise the loop gives up after 1000 rounds, at
      // least 5 s, and the caller's checks report what is missing.
      for (int i = 0; i < 1000 && !done(); ++i) {
        auto duties = app_->run_voice_duties();
        co_await std::move(duties);
        auto pausing = kelvo_base::sleep(milliseconds(5));
        co_await std::move(pausing);
      }
    };
    runtime_.block_on(run());
  }
  std::string composer() const { return composer::composer_text(app_->composer); }
  // Compares whole lines, so the expected event must be the complete text.
  bool has_event(const std::string& line) const {
    return std::find(app_->recent_events.begin(), app_->recent_events.end(), line) != app_->recent_events.end();
  }

  TempDir dir_;
  FakeClock clock_;
  // One runtime for the whole test: the recorder's pipes live on it.
  kelvo_base::Runtime runtime_;
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client_;
  // Declared last and so destroyed first, while the clock it points to and the runtime its
  // recorder runs on still exist.
  std::unique_ptr<TuiApp> app_;
};

TEST_F(Dictation, TapToRecordTapToStopAndTheTranscriptLandsInTheComposer) {
  waiting_recorder();
  // Spaces alone count as a blank composer, so the next Space starts a recording instead of
  // typing.
  app_->composer.insert_text("   ");
  press_space_and_run([&] { return ready(); });
  ASSERT_TRUE(app_->voice.recording) << "started";
  EXPECT_EQ(composer(), "") << "the spaces typed before went with the old composer";
  EXPECT_TRUE(has_event("voice recording started"));
  // Only the app's clock moves: 3240 ms is reported as 3.2s below, however long the test really
  // takes.
  clock_.advance(milliseconds(3240));
  app_->composer.insert_text("fix");
  // The composer now holds text, yet in tap mode Space still stops a running recording. The wait
  // ends when the transcript changes the text.
  press_space_and_run([&] { return composer() != "fix"; });
  EXPECT_EQ(composer(), "fix hello world");
  EXPECT_TRUE(has_event("voice recording stopped after 3.2s"));
  EXPECT_TRUE(has_event("voice transcript inserted"));
  EXPECT_FALSE(app_->voice.recording || app_->voice.transcribing);

  const auto& request = client_->sent.back();
  ASSERT_EQ(request.method, "speech/transcribe");
  // Compares the whole request as text, so field names, their order and the absence of provider,
  // model and language are all checked. The audio is the fixture with its zero bytes intact.
  EXPECT_EQ(kelvo_base::to_json_string(*request.params),
            R"({"audio":{"bytesBase64":")" + kelvo_base::base64_encode("RIFF\x24\0\0\0WAVEfmt "s) +
                R"(","mimeType":"audio/wav","filename":"voice.wav"},"prompt":"Transcribe coding dictation for a terminal composer.","diarization":false})");
}

TEST_F(Dictation, AFailingRecorderShowsItsStandardError) {
  recorder("echo 'no capture device' >&2\nexit 1");
  // Failure also ends in the idle state, so the wait is for neither recording nor transcribing,
  // not for text in the composer.
  press_space_and_run([&] { return !app_->voice.recording && !app_->voice.transcribing; });
  EXPECT_EQ(app_->timeline.items().back().text(), "voice transcription failed: no capture device");
}

TEST_F(Dictation, NoRecorderIsReportedOncePerFailureStreak) {
  // The folder on PATH holds no recorder and no command is configured, so both presses fail to
  // start.
  app_->voice.env = env({{"PATH", dir_.path().string()}});
  // The count is taken first because the timeline may already hold items; two failures must add
  // exactly one.
  const std::size_t before = app_->timeline.items().size();
  press_space_and_run([&] { return true; });
  press_space_and_run([&] { return true; });
  ASSERT_EQ(app_->timeline.items().size(), before + 1);
  EXPECT_EQ(app_->timeline.items().back().text(),
            "voice recording unavailable: no recorder found; set [tui.voice].record_command in config.toml or "
            "KELVO_VOICE_RECORD_COMMAND to a command that records audio to stdout");
}

TEST_F(Dictation, ARecordingStopsAtItsTimeLimit) {
  waiting_recorder();
  press_space_and_run([&] { return ready(); });
  ASSERT_TRUE(app_->voice.recording);
  // Moves the fake clock to the limit. No second Space follows, so the duties alone must notice
  // it, stop the recorder and fetch the transcript.
  clock_.advance(std::chrono::minutes(10));
  auto run = [&]() -> kelvo_base::Task<void> {
    for (int i = 0; i < 1000 && composer().empty(); ++i) {
      auto duties = app_->run_voice_duties();
      co_await std::move(duties);
      auto pausing = kelvo_base::sleep(milliseconds(5));
      co_await std::move(pausing);
    }
  };
  runtime_.block_on(run());
  EXPECT_TRUE(has_event("voice recording reached its limit"));
  EXPECT_EQ(composer(), "hello world");
}

// 50 MiB of audio stops the recording as Space would; no byte past the
// limit is sent.
TEST_F(Dictation, ARecordingStopsAtItsSizeLimit) {
  // The fixture's 16 bytes and 52,500,000 zeros make 52,500,016 bytes, 71,216 more than 50 MiB.
  // The script then keeps running, so the stop has to come from the app.
  recorder("trap 'exit 0' INT\ncat " + (dir_.path() / "fixture.wav").string() +
           "\nhead -c 52500000 /dev/zero\nwhile :; do sleep 0.02; done");
  press_space_and_run([&] { return app_->voice.recording.has_value(); });
  ASSERT_TRUE(app_->voice.recording);
  auto run = [&]() -> kelvo_base::Task<void> {
    // 12000 rounds allow at least 60 s, as tens of megabytes must pass through the pipe and be
    // encoded.
    for (int i = 0; i < 12000 && composer().empty(); ++i) {
      auto duties = app_->run_voice_duties();
      co_await std::move(duties);
      auto pausing = kelvo_base::sleep(milliseconds(5));
      co_await std::move(pausing);
    }
  };
  runtime_.block_on(run());
  EXPECT_TRUE(has_event("voice recording reached its limit"));
  EXPECT_EQ(composer(), "hello world");
  const auto& request = client_->sent.back();
  ASSERT_EQ(request.method, "speech/transcribe");
  const std::string& audio = request.params->get_object().at("audio").get_object().at("bytesBase64").get_string();
  // Base64 turns each started group of 3 bytes into 4 characters: 52,428,800 bytes give 17,476,267
  // groups and 69,905,068 characters. The equality shows that the audio is cut at the limit rather
  // than dropped.
  EXPECT_EQ(audio.size(), (kelvo_tui::app::voice::kMaxRecordingBytes + 2) / 3 * 4);
}

TEST_F(Dictation, TranscriptSpacingAndTheVoiceCommand) {
  struct Case {
    const char* composer;
    const char* transcript;
    const char* expected;
  };
  // A space is added only between two words: "fix" gets one, "fix\n" already ends in white space,
  // and an empty composer takes the trimmed transcript alone.
  for (const Case& c : {Case{"fix", "it", "fix it"}, Case{"fix\n", "it", "fix\nit"}, Case{"", " it ", "it"}}) {
    app_->composer = composer::composer_textarea(app_->theme);
    app_->composer.insert_text(c.composer);
    app_->insert_voice_transcript(c.transcript);
    EXPECT_EQ(composer(), c.expected);
  }
  // A transcript of white space only is reported in the timeline as no speech.
  app_->insert_voice_transcript(" \n ");
  EXPECT_EQ(app_->timeline.items().back().text(), "No speech detected. Try recording again.");

  // The fixture starts in tap mode, so the saved 'hold' below can only come from this command. No
  // recorder is configured, hence the advice at the end of the message.
  app_->run_voice_command("hold");
  EXPECT_EQ(app_->timeline.items().back().text(),
            "Voice mode enabled (hold). Hold Space to record. Set [tui.voice].record_command to enable microphone capture.");
  // Read straight after the command, so the settings must be on disk by the time it returns.
  std::ifstream saved(dir_.path() / "config.toml");
  const std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(text.find("enabled = true"), std::string::npos) << text;
  EXPECT_NE(text.find("mode = 'hold'"), std::string::npos) << text;
  app_->run_voice_command("off");
  EXPECT_EQ(app_->timeline.items().back().text(), "Voice mode disabled.");
  EXPECT_TRUE(has_event("slash command: /voice off"));
}

}  // namespace
}  // namespace kelvo_tui::app::voice
