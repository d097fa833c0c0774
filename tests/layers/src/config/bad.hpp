#pragma once

#include "driver/runtime.hpp"
#include "core/error.hpp"
#include <vector>
