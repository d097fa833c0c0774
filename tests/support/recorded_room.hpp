// An answer room that grants every claim at once and keeps the largest, for
// tests of handlers that claim room for their answers before they make them.
#pragma once

#include <algorithm>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "web/http/message.hpp"

namespace corvane::testing {

class RecordedRoom final : public web::http::AnswerRoom {
 public:
  boost::asio::awaitable<void> claim(std::size_t bytes) override {
    claimed = std::max(claimed, bytes);
    co_return;
  }
  std::size_t claimed = 0;
};

}  // namespace corvane::testing
