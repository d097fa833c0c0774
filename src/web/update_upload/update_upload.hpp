// POST /api/update/upload: installs a signed ".corvane-update" bundle sent in
// a multipart form, after checking its structure, platform, signature,
// checksum and version, then restarts into the installed program.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "updater/repo.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::update_upload {

struct UploadEnv {
  // The installation, the release-signing key and the wall clock of the
  // pending-marker test.
  std::shared_ptr<const updater::UpdaterEnv> updater;
  // The target triple packages must be built for; empty: this build's.
  std::string target;
};

// Answers as the upload's table says; the file work runs on the blocking
// pool and reads the bundle by position from the request body's spool file
// (or from the body in memory where it was not spooled).
boost::asio::awaitable<http::Response> update_upload(AppState state, std::shared_ptr<const UploadEnv> env,
                                                     const http::Request& req);

}  // namespace corvane::web::update_upload
