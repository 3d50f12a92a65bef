// A background for the switcher's remote rows that runs nothing until the
// test says so: each spawned work waits, `finish(n)` runs the n-th on a
// runtime and then what it posted back, as the UI thread would.
#pragma once

#include <functional>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_desktop/model/remote_work.hpp"

namespace kelvo_desktop_test {

class DeferredBackground final : public kelvo_desktop::model::switcher::Background {
 public:
  void spawn(kelvo_base::Task<void> work) override { work_.push_back(std::move(work)); }
  void post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  void finish(std::size_t n, kelvo_base::Runtime& rt) {
    rt.block_on(std::move(work_.at(n)));
    auto posted = std::move(posted_);
    posted_.clear();
    for (auto& fn : posted) fn();
  }
  std::size_t spawned() const { return work_.size(); }

 private:
  std::vector<kelvo_base::Task<void>> work_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace kelvo_desktop_test
