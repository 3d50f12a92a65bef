#include "kelvo_api/testing/thread_store_contract.hpp"

#include "kelvo_ext_jsonl_thread_store/jsonl_thread_store.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/temp_dir.hpp"

namespace {

struct JsonlStoreEnv {
  kelvo_ext_jsonl_thread_store::testing::TempDir dir;
  std::shared_ptr<kelvo_api::thread::ThreadStoreFactory> factory() {
    return std::make_shared<kelvo_ext_jsonl_thread_store::JsonlThreadStoreFactory>(dir.path() / "home" / "threads");
  }
};

}  // namespace

namespace kelvo_api::thread_store_testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Jsonl, ThreadStoreContract, ::testing::Types<JsonlStoreEnv>);
}  // namespace kelvo_api::thread_store_testing
