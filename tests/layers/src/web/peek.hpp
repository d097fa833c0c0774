#pragma once

#include "driver/runtime.hpp"
#include "driver/access.hpp"
