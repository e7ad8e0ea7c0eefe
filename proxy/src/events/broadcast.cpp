/*
 * Made once on first call, never destroyed; concurrency hint 1.
 */
#include "events/broadcast.h"

namespace tolvark::proxy::events {

boost::asio::io_context& channel_home() {
  static auto* home = new boost::asio::io_context(1);
  return *home;
}

}  // namespace tolvark::proxy::events
