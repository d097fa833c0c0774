#pragma once

#include "config/model.hpp"
#include "driver/commands.hpp"
#include "logging/log.hpp"
