#include "kelvo_base/broadcast.hpp"

#include <bit>
#include <limits>
#include <stdexcept>

namespace kelvo_base {

std::string describe_recv_status(RecvStatus status, std::uint64_t missed) {
  switch (status) {
    case RecvStatus::Value:
      return "value";
    case RecvStatus::Empty:
      return "channel empty";
    case RecvStatus::Lagged:
      return "channel lagged by " + std::to_string(missed);
    case RecvStatus::Closed:
      return "channel closed";
  }
  return "channel closed";
}

namespace detail {

std::size_t broadcast_capacity(std::size_t requested) {
  constexpr std::size_t kLargest = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 2);
  if (requested == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  if (requested > kLargest) throw std::invalid_argument("broadcast capacity is too large");
  return std::bit_ceil(requested);
}

}  // namespace detail
}  // namespace kelvo_base
