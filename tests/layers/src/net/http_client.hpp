#pragma once

#include "mqtt/client.hpp"
