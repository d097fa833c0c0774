#pragma once

#include <config/bad.hpp>
#include <net/if.h>
#include "persistence/store.hpp"
