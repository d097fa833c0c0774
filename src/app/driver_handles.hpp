// What the GX-facing services get of the driver: the snapshot channel,
// driver_broadcast and a weak handle to the command queue (which does not
// keep the queue open).
#pragma once

#include <memory>
#include <string>

#include "driver/commands.hpp"
#include "driver/snapshot.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace corvane::app {

struct DriverHandles {
  runtime::watch::Receiver<driver::DriverSnapshot> snapshots;
  runtime::broadcast::Sender<std::string> driver_broadcast;
  std::weak_ptr<driver::PendingCommands> commands;
};

}  // namespace corvane::app
