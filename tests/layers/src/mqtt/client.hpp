#pragma once

#include "net/http_client.hpp"
