// The unit tests' precompiled header: the shared one plus GoogleTest,
// GoogleMock and nlohmann/json, which nearly every test includes. Parsing
// them took several seconds of every test unit.
#pragma once

#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
