/*
 * Builds each redirect through one helper that sets the status and the location; a 303 has the
 * client fetch the new address with GET.
 */
#include "web/ui_redirects.hpp"

#include <string>

namespace corvane::web {

namespace {
http::Response see_other(std::string location) {
  http::Response r;
  r.status = 303;
  r.headers.add("location", std::move(location));
  return r;
}
}  // namespace

http::Response redirect_ui() {
  return see_other("/");
}
http::Response redirect_ui_index() {
  return see_other("/");
}
http::Response redirect_ui_login() {
  return see_other("/login.html");
}

}  // namespace corvane::web
