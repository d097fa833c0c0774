// The updater's HTTP clients and its one GET with redirects of its own: the
// repository's access token goes only to the repository's host (or GitHub's
// API host), only over HTTPS, and never across a redirect to another origin.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "updater/repo.hpp"

namespace corvane::updater {

// The largest release document read: the feed, and the GitHub and GitLab
// listings and release lookups.
inline constexpr std::size_t kMaxReleaseDocumentBytes = 8'388'608;
// Total time limits of the two clients, in seconds. A package download
// (`asset`) is held to the limit only up to its response head; its body
// ends on a stall (ReleaseSources::package_stall) or its size cap.
inline constexpr int kListingTimeoutSeconds = 20;
inline constexpr int kReleaseTimeoutSeconds = 60;
inline constexpr int kFeedTimeoutSeconds = 60;
// Redirects followed by one GET at most (so at most 11 requests).
inline constexpr int kMaxRedirects = 10;

// "corvane/0.66.107".
std::string user_agent();

// "404 Not Found"; "599 <unknown status code>" for a code without a standard
// reason phrase.
std::string status_with_reason(int status);

// A client with the updater's user agent, the total time limit, no redirect
// following of its own and the system CA store plus the extra CA file.
AppResult<net::Client> build_release_http_client(const UpdaterEnv& env, int timeout_seconds);
AppResult<net::Client> build_feed_http_client(const UpdaterEnv& env);

// GET `url`, following redirects under the updater's rules and adding the
// access token where they allow. Gives the final response whatever its
// status; its body is still unread.
boost::asio::awaitable<AppResult<net::Response>> http_get_with_token(net::Client& client, std::string url,
                                                                     const GitUpdater& updater, bool asset);

// Reads the body chunk by chunk; before each chunk is appended the total is
// checked against `cap`, and past it the read stops with
// AppError::Update(`too_large`). A failed read is AppError::Network.
boost::asio::awaitable<AppResult<std::string>> read_body_capped(net::Response& response, std::size_t cap,
                                                                std::string too_large);

}  // namespace corvane::updater
