/*
 * Exercises the set of previews attached to timeline items, from the list of paths to the label
 * rows and the drawn pictures. An update asks a worker thread for the pictures that are still
 * needed at the current width and takes in its answers, so tests call it repeatedly until the
 * state they want appears. A gated loader holds the worker at a known point, which makes resizes,
 * failures and late answers repeatable. Label rows and graphics are made separately: the rows
 * reserve blank space, and drawing then fills it once the position on screen is known.
 */
#include "kelvo_tui/app/images/previews.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/tests/media_support.hpp"

namespace kelvo_tui::app::media {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Nothing is written to a terminal in the tests that use this value, so it has no descriptor.
const TerminalImages kKitty{8, 16, ImageProtocol::Kitty, false, -1};

// A loader that answers once released, recording the widths it was asked for.
class GatedLoader {
 public:
  // The returned function keeps a pointer to this object, so the gate is declared before the
  // previews and thus outlives them.
  PreviewLoader loader() {
    return [this](const PreviewJob& job, const TerminalImages&) {
      std::unique_lock lock(mutex_);
      // Noted before the wait, so a test can see that a job was taken while its answer is still
      // held back.
      widths_.push_back(job.width);
      changed_.notify_all();
      // Waiting gives up the lock, without which release could not get in. Releases are counted,
      // so one made before the job arrives is not lost, and each lets a single job through.
      changed_.wait(lock, [&] { return released_ > 0; });
      --released_;
      if (job.path.filename() == "bad.png") return LoadResult{nullptr, "invalid or oversized image"};
      // Runs on the worker, so this tests an exception leaving the loader, unlike the error text
      // returned for bad.png.
      if (job.path.filename() == "throw.png") throw std::runtime_error("boom");
      auto image = std::make_unique<LoadedImage>(ImageProtocol::Kitty, 3, 2, 16, false, -1);
      return LoadResult{std::move(image), {}};
    };
  }
  void release(int n = 1) {
    std::lock_guard lock(mutex_);
    released_ += n;
    changed_.notify_all();
  }
  // Waits until `n` jobs were taken.
  std::vector<std::uint16_t> await_jobs(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The time limit turns a missing job into a failed comparison instead of a hang. With n = 0
    // the call returns at once and serves as a snapshot.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return widths_.size() >= n; });
    return widths_;
  }
  ~GatedLoader() { release(1000); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint16_t> widths_;
  int released_ = 0;
};

// Runs updates until `done` holds (the worker answers on its own thread).
template <typename Done>
void pump(ImagePreviews& previews, std::uint16_t width, Done done) {
  // Giving up after 10 seconds is not reported here, so a caller has to check the condition again
  // afterwards.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    previews.update(width);
    std::this_thread::yield();
  }
}

std::vector<std::string> labels(const ImagePreviews& previews, std::size_t item, std::uint16_t width = 200) {
  std::vector<kelvo_term::Line> lines;
  previews.append_rows(item, width, {}, lines);
  std::vector<std::string> out;
  // Rows reserved for a picture have no spans and appear as empty strings, so the result also
  // shows how many there are.
  for (const auto& line : lines) out.push_back(line.spans.empty() ? "" : line.spans[0].content);
  return out;
}

TEST(ImagePreviewsSet, KeepsFourPerItemThirtyTwoInAllAndRenumbers) {
  ImagePreviews previews(std::nullopt);
  // The limit of four applies before repeats are removed: a, b, a and c are looked at, which
  // leaves three. The next call has one place left, so only one of its two paths is added.
  previews.attach(1, {"/a.png", "/b.png", "/a.png", "/c.png", "/d.png", "/e.png"});
  EXPECT_EQ(previews.paths(1), (Paths{"/a.png", "/b.png", "/c.png"})) << "first 4 considered, the repeat skipped";
  previews.attach(1, {"/d.png", "/e.png"});
  EXPECT_EQ(previews.paths(1).size(), 4u);

  ImagePreviews full(std::nullopt);
  // Eight items with four paths each fill the limit of 32. One more path costs item 0 its whole
  // entry, not just one picture.
  for (std::size_t item = 0; item < 8; ++item) full.attach(item, {"/1", "/2", "/3", "/4"});
  full.attach(8, {"/x.png"});
  EXPECT_FALSE(full.entries.contains(0)) << "the lowest item gives way";
  EXPECT_TRUE(full.entries.contains(1));
  EXPECT_TRUE(full.entries.contains(8));

  ImagePreviews moved(std::nullopt);
  moved.attach(1, {"/1"});
  moved.attach(3, {"/3"});
  moved.attach(5, {"/5"});
  // Removing item 3 moves the later ones down, so 5 becomes 4. Ten items put in front then make it
  // 14, and 1 becomes 11.
  moved.remove(3);
  moved.prepend(10);
  EXPECT_EQ(moved.paths(11), Paths{"/1"});
  EXPECT_EQ(moved.paths(14), Paths{"/5"});
  EXPECT_EQ(moved.entries.size(), 2u);
}

TEST(ImagePreviewsSet, WithoutTerminalSupportTheLabelSaysSoAndNothingLoads) {
  ImagePreviews previews(std::nullopt);
  // The escape character in the file name has to come out as a space, otherwise the name could
  // send commands to the terminal.
  previews.attach(0, {"/shots/a\x1b[31m.png"});
  EXPECT_FALSE(previews.update(100));
  EXPECT_FALSE(previews.has_worker());
  EXPECT_EQ(labels(previews, 0),
            std::vector<std::string>{"  image (open file to view; terminal preview unavailable): /shots/a [31m.png"});
  EXPECT_EQ(labels(previews, 0, 20), std::vector<std::string>{"  image (open file t"}) << "cut to the width";
}

TEST(ImagePreviewsSet, LoadsOnTheWorkerAndReservesThePictureRows) {
  GatedLoader gate;
  ImagePreviews previews(kKitty, gate.loader());
  previews.attach(2, {"/ok.png", "/bad.png"});
  EXPECT_FALSE(previews.update(2)) << "a 2-column timeline requests nothing";
  EXPECT_FALSE(previews.has_worker());
  previews.update(100);
  // Labels change as soon as a picture is requested, before the worker has answered.
  EXPECT_EQ(labels(previews, 2), (std::vector<std::string>{"  image (loading preview): /ok.png",
                                                           "  image (loading preview): /bad.png"}));
  gate.release(2);
  pump(previews, 100, [&] { return previews.entries[2][0].image && previews.entries[2][1].message; });
  // The loaded picture is 2 rows high, so two blank rows follow its label. A failed one keeps only
  // the label, which carries the loader's message.
  EXPECT_EQ(labels(previews, 2), (std::vector<std::string>{"  image (preview): /ok.png", "", "",
                                                           "  image (invalid or oversized image): /bad.png"}));
}

TEST(ImagePreviewsSet, AResizeWhileLoadingDropsTheStalePicture) {
  GatedLoader gate;
  ImagePreviews previews(kKitty, gate.loader());
  previews.attach(0, {"/ok.png"});
  previews.update(100);
  // The worker must hold the job for 100 columns before the width changes, or there would be no
  // stale answer to drop.
  gate.await_jobs(1);
  previews.update(80);  // still pending: not asked again yet
  gate.release();
  // The answer for 100 columns arrives at a width of 80, so it is dropped and a second job goes
  // out.
  pump(previews, 80, [&] { return gate.await_jobs(0).size() == 2; });
  EXPECT_EQ(gate.await_jobs(2), (std::vector<std::uint16_t>{100, 80}));
  // The second job is still held by the gate, so an image found here could only be the stale one.
  EXPECT_EQ(previews.entries[0][0].image, nullptr) << "the picture for 100 columns was thrown away";
  gate.release();
  pump(previews, 80, [&] { return previews.entries[0][0].image != nullptr; });
  EXPECT_NE(previews.entries[0][0].image, nullptr);
}

TEST(ImagePreviewsSet, AWorkerThatDiesTurnsPicturesOff) {
  GatedLoader gate;
  ImagePreviews previews(kKitty, gate.loader());
  previews.attach(0, {"/throw.png"});
  previews.update(100);
  gate.release();
  // The exception ends the worker thread, and a later update notices this and gives up the
  // terminal, so nothing more is requested.
  pump(previews, 100, [&] { return !previews.terminal(); });
  EXPECT_FALSE(previews.has_worker());
  EXPECT_EQ(labels(previews, 0), std::vector<std::string>{"  image (preview worker stopped; open file to view): /throw.png"});
}

TEST(ImagePreviewsSet, DrawsScrolledPicturesAndBlanksSixelAreasWhenHidden) {
  media_test::Pty pty(960, 640);
  pty.raw();
  TerminalImages sixel{8, 16, ImageProtocol::Sixel, false, pty.slave()};
  ImagePreviews previews(sixel, [](const PreviewJob&, const TerminalImages&) {
    auto image = std::make_unique<LoadedImage>(ImageProtocol::Sixel, 4, 3, 16, false, -1);
    image->sixel_rows = {"<1>", "<2>", "<3>"};
    return LoadResult{std::move(image), {}};
  });
  previews.attach(0, {"/a.png"});
  pump(previews, 100, [&] { return previews.entries[0][0].image != nullptr; });
  // The item ends on row 9: its label on row 6, its picture on rows 7 to 9.
  auto last_row = [](std::size_t item) { return item == 0 ? std::optional<std::size_t>(9) : std::nullopt; };
  std::string graphics;
  // Timeline row 8 is the first one visible, so the strip on row 7 is gone and the second lands on
  // the top row of the area. That is row 1, written as 2 for the cursor; an indent of 2 gives
  // column 3.
  previews.draw(kelvo_term::Rect{0, 1, 100, 20}, 8, last_row, graphics);
  EXPECT_EQ(graphics, "\x1b[2;3H<2>\x1b[3;3H<3>") << "the first row is scrolled away";
  // The area counts from 0 and covers just the two visible rows.
  EXPECT_EQ(previews.sixel_areas(), (std::vector<kelvo_term::Rect>{{2, 1, 4, 2}}));
  graphics.clear();
  previews.draw(kelvo_term::Rect{0, 1, 100, 20}, 8, last_row, graphics);
  EXPECT_EQ(graphics, "") << "a picture that stays put is not sent again";
  // Only the height of the area differs. The position is the same, but a resize clears the screen,
  // so the strips have to be sent again.
  previews.draw(kelvo_term::Rect{0, 1, 100, 22}, 8, last_row, graphics);
  EXPECT_EQ(graphics, "\x1b[2;3H<2>\x1b[3;3H<3>") << "a resized (cleared) screen gets it again";

  EXPECT_TRUE(previews.set_visible(false));
  // Returns whether the visibility changed, so the second call reports false and also writes
  // nothing.
  EXPECT_FALSE(previews.set_visible(false));
  // Saves the cursor, erases 4 cells in both rows and restores the cursor, written directly to the
  // terminal. The literal is split because "7" and "8" would otherwise be read as part of the
  // hexadecimal escape.
  EXPECT_EQ(pty.drain(), "\x1b" "7\x1b[2;3H\x1b[4X\x1b[3;3H\x1b[4X\x1b" "8");
  EXPECT_TRUE(previews.set_visible(true));
  EXPECT_EQ(previews.entries[0][0].image, nullptr) << "shown again, every picture reloads";
  // A width of 0 marks an entry that has not been requested yet, so the next update loads it
  // again.
  EXPECT_EQ(previews.entries[0][0].width, 0);
  pump(previews, 100, [&] { return previews.entries[0][0].image != nullptr; });
  EXPECT_NE(previews.entries[0][0].image, nullptr);
}

TEST(ImagePreviewsSet, LoadsARealFileThroughTheDefaultLoader) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "shot.png";
  media_test::write_file(path, media_test::png_bytes(80, 32, media_test::solid(80, 32, 0x336699FF)));
  // No loader is passed, so a real PNG goes through the worker: 80 × 32 pixels at cells of 8 × 16
  // give 10 columns and 2 rows.
  ImagePreviews previews(kKitty);
  previews.attach(0, {path});
  pump(previews, 100, [&] { return previews.entries[0][0].image != nullptr; });
  ASSERT_NE(previews.entries[0][0].image, nullptr);
  EXPECT_EQ(previews.entries[0][0].image->columns(), 10);
  EXPECT_EQ(previews.entries[0][0].image->rows(), 2);
}

TEST(ImagePreviewsText, TruncatesByCells) {
  // The two letters take 2 cells and the wide character needs 2 more, so a limit of 3 stops before
  // it and leaves one cell unused.
  EXPECT_EQ(truncate_cells("ab\xe7\x95\x8c" "c", 3), "ab");  // a wide character does not fit in one cell
  EXPECT_EQ(truncate_cells("ab\xe7\x95\x8c" "c", 4), "ab\xe7\x95\x8c");
  // Even without any areas the cursor is saved and restored, so the sequence is never empty.
  EXPECT_EQ(sixel_clear_sequence({}), "\x1b" "7\x1b" "8");
}

}  // namespace
}  // namespace kelvo_tui::app::media
