#include "kelvo_core/threads/turn_claims.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/later_close.hpp"
#include "kelvo_base/spare_files.hpp"

namespace kelvo_core::threads {
namespace {

namespace fs = std::filesystem;

class TurnClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvo-claims-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "t");
    kelvo_base::forget_spare_files();
  }
  void TearDown() override {
    kelvo_base::forget_spare_files();
    fs::remove_all(root_);
  }

  std::size_t files_in_thread() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_ / "t"), fs::directory_iterator()));
  }

  fs::path root_;
};

// A claim's file may come from a file made ahead for the thread's folder
// (after the folder's first claim): both must hold the turn while the claim
// lives, refuse a second claim of it, and leave nothing behind.
TEST_F(TurnClaimsTest, AClaimHoldsTheTurnUntilDroppedAndLeavesNoFile) {
  for (const bool made_ahead : {false, true}) {
    SCOPED_TRACE(made_ahead ? "made ahead" : "made as it claims");
    if (made_ahead) {
      claim_turn(root_, "t", "warm").reset();
      kelvo_base::wait_for_spare_files();
    }
    auto claim = claim_turn(root_, "t", "u1");
    ASSERT_NE(claim, nullptr);
    EXPECT_TRUE(fs::is_regular_file(turn_claim_path(root_, "t", "u1")));
    EXPECT_TRUE(turn_claimed(root_, "t", "u1"));
    EXPECT_FALSE(turn_claimed(root_, "t", "u2"));
    if (made_ahead) kelvo_base::wait_for_spare_files();
    EXPECT_EQ(claim_turn(root_, "t", "u1"), nullptr) << "a held turn was claimed twice";
    EXPECT_EQ(files_in_thread(), 1u);

    claim.reset();
    kelvo_base::wait_for_later_closes();
    EXPECT_FALSE(turn_claimed(root_, "t", "u1"));
    EXPECT_EQ(files_in_thread(), 0u);
  }
}

TEST_F(TurnClaimsTest, NoClaimWithoutAThreadFolder) {
  EXPECT_EQ(claim_turn(root_, "missing", "u1"), nullptr);
  EXPECT_EQ(claim_turn(root_, "t", "../u1"), nullptr);
  EXPECT_EQ(claim_turn(fs::path(), "t", "u1"), nullptr);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
}  // namespace kelvo_core::threads
