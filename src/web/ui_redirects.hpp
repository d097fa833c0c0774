// The old "/ui" addresses of the web interface, sent on with 303.
#pragma once

#include "web/http/message.hpp"

namespace corvane::web {

// GET /ui: 303 to "/".
http::Response redirect_ui();
// GET /ui/index.html: 303 to "/".
http::Response redirect_ui_index();
// GET /ui/login.html: 303 to "/login.html".
http::Response redirect_ui_login();

}  // namespace corvane::web
