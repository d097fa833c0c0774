// Moved to tests/support; this forwarding header keeps older includes working.
#pragma once

#include "support/log_recorder.hpp"
