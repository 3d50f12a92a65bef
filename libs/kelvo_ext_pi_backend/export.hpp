// Pi's HTML export: Pi writes the page into a private folder of ours, which
// is read back (at most 4 MiB, UTF-8) and removed.
#pragma once

#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"

namespace kelvo_ext_pi_backend {

inline constexpr std::size_t kMaxExportBytes = 4 * 1024 * 1024;

kelvo_base::Task<std::string> export_page(Rpc& rpc);

}  // namespace kelvo_ext_pi_backend
