// The one place where the web server picks up the application router.
#include "web/router.hpp"
#include "web/server/run_web_server.hpp"

namespace corvane::web {

Router default_router(const AppState& state) {
  return build_router(state);
}

}  // namespace corvane::web
