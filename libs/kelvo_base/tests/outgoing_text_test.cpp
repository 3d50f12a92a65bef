// Messages made as they are sent: a short one stays whole, a long one is made
// in pieces whose bytes are those of the whole text, never far ahead of a
// slow writer, and a maker's failure never ends the message as if whole.
#include "kelvo_base/outgoing_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_base {
namespace {

// A long text spilled as the direct writer spills it: a piece whenever the
// buffer has grown past kJsonSpillPiece. `made` counts the bytes made.
TextMaker maker_of(std::string text, std::atomic<std::size_t>* made = nullptr, bool fail_late = false) {
  return [text = std::move(text), made, fail_late](std::string& out, const detail::JsonSpill& spill) {
    for (std::size_t at = 0; at < text.size(); at += 1000) {
      out.append(text, at, 1000);
      if (made) *made += std::min<std::size_t>(1000, text.size() - at);
      if (fail_late && at > text.size() / 2) throw std::runtime_error("a value cannot be written");
      if (out.size() >= detail::kJsonSpillPiece) {
        spill(out);
        out.clear();
      }
    }
  };
}

std::string text_of(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += "piece " + std::to_string(i) + " \"\\u00e9\"\n";
  return text;
}

TEST(OutgoingText, AShortMessageStaysWholeAndALongOneIsMadeFromWhatItKeeps) {
  const std::string long_text = text_of(3 * detail::kJsonSpillPiece);
  OutgoingText small = outgoing_text(maker_of("short"), 99);
  EXPECT_FALSE(small.is_made());
  EXPECT_EQ(small.text, "short");
  EXPECT_EQ(small.cost(), 5u);
  OutgoingText large = outgoing_text(maker_of(long_text), 1234);
  ASSERT_TRUE(large.is_made());
  EXPECT_TRUE(large.text.empty());
  EXPECT_EQ(large.cost(), 1234u);
  std::string written, rest;
  large.make(rest, [&](std::string_view piece) { written.append(piece); });
  EXPECT_EQ(written + rest, long_text);
}

// Pieces of about `piece_bytes`, only the last one marked, together the text;
// a writer that takes each piece late still finds the maker at most a few
// pieces ahead.
TEST(OutgoingText, AMadeMessageIsWrittenInPiecesNoFasterThanTheyAreTaken) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  const std::size_t piece = 4 * detail::kJsonSpillPiece;
  for (const std::size_t size : {std::size_t{10}, 3 * detail::kJsonSpillPiece, 40 * detail::kJsonSpillPiece}) {
    const std::string text = text_of(size);
    std::atomic<std::size_t> made{0};
    std::string written;
    std::vector<bool> lasts;
    std::size_t most_ahead = 0;
    runtime.block_on([&]() -> Task<void> {
      auto writing = write_made(maker_of(text, &made), piece, [&](std::string_view got, bool last) -> Task<void> {
        // A slow peer: the maker has had time to run as far ahead as it may.
        co_await sleep(std::chrono::milliseconds(1));
        most_ahead = std::max(most_ahead, made.load() - written.size());
        written.append(got);
        lasts.push_back(last);
      });
      co_await std::move(writing);
    }());
    EXPECT_EQ(written, text) << size;
    ASSERT_FALSE(lasts.empty());
    EXPECT_TRUE(lasts.back()) << size;
    EXPECT_EQ(std::count(lasts.begin(), lasts.end(), true), 1) << size;
    if (size > piece) {
      EXPECT_GT(lasts.size(), size / (2 * piece)) << size;
    }
    // The piece being written, the one kept back and two waiting, each at
    // most a spill past its size.
    EXPECT_LE(most_ahead, 4 * (piece + detail::kJsonSpillPiece)) << size;
  }
}

// A maker that fails halfway: the pieces before go, the last never does, and
// the failure comes out; a writer that fails stops the maker.
TEST(OutgoingText, AFailureOnEitherSideEndsTheMessageUnfinished) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  const std::string text = text_of(40 * detail::kJsonSpillPiece);
  std::vector<bool> lasts;
  const std::string failure = runtime.block_on([&]() -> Task<std::string> {
    try {
      auto writing = write_made(maker_of(text, nullptr, true), detail::kJsonSpillPiece,
                                [&](std::string_view, bool last) -> Task<void> {
                                  lasts.push_back(last);
                                  co_return;
                                });
      co_await std::move(writing);
    } catch (const Error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(failure, "make the message: a value cannot be written");
  EXPECT_FALSE(lasts.empty());
  EXPECT_EQ(std::count(lasts.begin(), lasts.end(), true), 0);

  std::atomic<std::size_t> made{0};
  const bool stopped = runtime.block_on([&]() -> Task<bool> {
    try {
      auto writing = write_made(maker_of(text, &made), detail::kJsonSpillPiece,
                                [](std::string_view, bool) -> Task<void> {
                                  throw std::runtime_error("peer gone");
                                  co_return;
                                });
      co_await std::move(writing);
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(stopped);
  // It had made a few pieces when the writer failed; it stops at its next.
  EXPECT_LT(made.load(), text.size() / 2);
}

}  // namespace
}  // namespace kelvo_base
