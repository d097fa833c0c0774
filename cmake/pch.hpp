// The shared precompiled header: headers that nearly every translation unit
// includes and that are slow to parse. nlohmann/json and <filesystem> are in
// most units of the service (under clang the header's inline code is
// compiled once, cmake/Corvane.cmake). Beast and SSL stay out of it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

// Where the header's code is compiled once (the clang builds), it also holds
// the project's own headers that most units include: the runtime kit, the
// configuration model and the driver's state. Each unit parsed them anew, a
// second or more of most units. The release build keeps the list above, so
// that it still finds a source that leans on this header instead of
// including what it uses.
#ifdef CORVANE_PCH_CODEGEN
#include "core/error.hpp"
#include "core/result.hpp"
#include "logging/log.hpp"
#include "ports/clock.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/mutex.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "config/model.hpp"
#include "driver/runtime.hpp"
#endif
