/*
 * Takes an uploaded update bundle through stages that can each end the request: the form is
 * checked, the bundle verified and staged, its version compared with the running one, then it is
 * installed under the update flag and the restart thread started. BodySlice narrows the request
 * body to the file part, so the bundle code works with offsets that start at zero. File work runs
 * on the blocking pool in lambdas that capture the coroutine's locals by reference, so each is
 * awaited before those locals go. Refusals of the form or of a downgrade count no attempt.
 */
#include "web/update_upload/update_upload.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "product_metrics/product_metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "updater/bundle.hpp"
#include "updater/download.hpp"
#include "updater/installation.hpp"
#include "updater/versions.hpp"
#include "web/http/json_response.hpp"
#include "web/http/multipart.hpp"
#include "web/http/query.hpp"
#include "web/update/update.hpp"

namespace corvane::web::update_upload {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using product_metrics::UpdateEvent;

constexpr std::string_view kBundleSuffix = ".corvane-update";

// The "file" part's content within the request body.
class BodySlice final : public ByteSource {
 public:
  // Keeps a reference only, so `body` must outlive the slice.
  BodySlice(const ByteSource& body, std::uint64_t offset, std::uint64_t size)
      : body_(body), offset_(offset), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t, std::string> read_at(std::uint64_t offset, char* buf, std::size_t len) const override {
    // Reading at or past the end gives zero bytes; this test also keeps `size_ - offset` below
    // from wrapping.
    if (offset >= size_) return std::size_t{0};
    // The length is cut at the part's end: with a size of 1000, a read of 256 at offset 900 asks
    // for 100 bytes, so the form's closing boundary is not returned as bundle data.
    return body_.read_at(offset_ + offset, buf,
                         static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - offset)));
  }

 private:
  const ByteSource& body_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

struct UploadQuery {
  bool allow_downgrade = false;
  // A missing parameter means false; one that does not read as a bool is an error.
  static Result<UploadQuery, std::string> from_query(http::QueryFields& q) {
    auto v = q.optional<bool>("allow_downgrade");
    if (!v) return Err(std::move(v).error());
    return UploadQuery{v->value_or(false)};
  }
};

Response error_answer(unsigned status, std::string text, nlohmann::ordered_json failure = nullptr) {
  nlohmann::ordered_json body;
  body["error"] = std::move(text);
  // The member is left out rather than written as null when the error has no kind.
  if (!failure.is_null()) body["failure"] = std::move(failure);
  body["ok"] = false;
  return http::json_status_response(status, body);
}

// None when the bundle may be installed without confirmation; else the 409
// answer naming the bundle's version (or null when its name carries none).
std::optional<Response> downgrade_refusal(const std::string& package_name) {
  const std::string_view running = updater::current_version();
  nlohmann::ordered_json body;
  body["current_version"] = running;
  body["error"] = "downgrade_confirmation_required";
  const auto version = updater::parse_package_asset_name(package_name);
  if (!version) {
    body["message"] = fmt::format(
        "The version of this bundle cannot be compared with the running version {}, so it may be older. "
        "Nothing was installed. Upload it again with allow_downgrade=true to install it.",
        running);
    body["ok"] = false;
    body["package_version"] = nullptr;
    return http::json_status_response(409, body);
  }
  const auto bundle = updater::parse_release_version(*version);
  const auto current = updater::parse_release_version(running);
  // Compared as numbers, field by field: 1.10.0 passes over a running 1.9.3, though as text it
  // would sort lower. An equal version passes too, so the running version can be installed again.
  // Unless both versions parse, confirmation is asked for.
  if (bundle && current &&
      std::tie(bundle->major, bundle->minor, bundle->patch) >=
          std::tie(current->major, current->minor, current->patch)) {
    return std::nullopt;
  }
  body["message"] = fmt::format(
      "This bundle installs version {}, which is older than the running version {}. Nothing was installed. "
      "Upload it again with allow_downgrade=true to install it.",
      *version, running);
  body["ok"] = false;
  body["package_version"] = *version;
  return http::json_status_response(409, body);
}

// Counts an attempt that ended with `outcome` (saving the metrics file).
awaitable<void> count_outcome(const std::shared_ptr<product_metrics::ProductMetrics>& metrics,
                              const AppResult<void>& outcome) {
  if (!metrics) co_return;
  // Despite its name, record_update_failure is given successes too, as a result without an error.
  auto job = [&metrics, &outcome] { metrics->record_update_failure(outcome); };
  co_await runtime::spawn_blocking(job);
}

awaitable<void> count_attempt(const std::shared_ptr<product_metrics::ProductMetrics>& metrics) {
  if (!metrics) co_return;
  auto job = [&metrics] { metrics->record_update(UpdateEvent::Attempted); };
  co_await runtime::spawn_blocking(job);
}

// Closes the staged file and removes its directory.
awaitable<void> release_package(std::optional<updater::VerifiedPackage>& package) {
  // Runs on the pool because removing the directory is file work; the optional is empty
  // afterwards.
  auto job = [&package] { package.reset(); };
  co_await runtime::spawn_blocking(job);
}

}  // namespace

awaitable<Response> update_upload(AppState state, std::shared_ptr<const UploadEnv> env, const Request& req) {
  // The form: nothing is counted, locked or written for its refusals.
  auto query = http::read_query<UploadQuery>(req);
  if (!query) co_return query.error().response();
  const auto content_type = req.headers.get("content-type").value_or("");
  if (!http::multipart_boundary(content_type)) {
    co_return http::text_response(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  // The body is in the spool file the listener wrote it to as it arrived
  // (or, where no listener spooled it, in memory); it is read back by
  // position on the blocking pool, never held whole.
  const MemoryBytes in_memory(req.body);
  const ByteSource& upload = req.body_file ? *req.body_file : static_cast<const ByteSource&>(in_memory);
  // Both limits apply to an upload, so the smaller is reported: a body limit of 50 MB beside a
  // bundle limit of 80 MB gives 50 MB.
  const auto too_large = [&req] {
    nlohmann::ordered_json failure;
    failure["kind"] = "too_large";
    failure["limit_bytes"] = std::min<std::uint64_t>(req.body_limit, updater::kBundleLimit);
    return failure;
  };
  // Measures the whole body, form framing included, before it is searched; the bundle limit below
  // applies to the file part alone.
  if (upload.size() > req.body_limit) {
    co_return error_answer(413, "invalid multipart upload: length limit exceeded", too_large());
  }
  auto find = [&] { return http::find_multipart_field(content_type, upload, "file"); };
  auto field = co_await runtime::spawn_blocking(find);
  if (!field) {
    // Only a Stream error answers 500; the other kinds answer 400.
    const auto& e = field.error();
    if (e.kind == http::MultipartError::Kind::Content)
      co_return error_answer(400, "failed to read upload: " + e.text);
    if (e.kind == http::MultipartError::Kind::Stream)
      co_return error_answer(500, "invalid multipart upload: " + e.text);
    co_return error_answer(400, "invalid multipart upload: " + e.text);
  }
  // A form without the part counts as size zero, so a missing and an empty file get the same
  // answer. Past the zero test `*field` is known to hold a part, which the lines below rely on.
  const std::uint64_t content_size = *field ? (*field)->size : 0;
  if (content_size > updater::kBundleLimit)
    co_return error_answer(413, "update package too large", too_large());
  if (content_size == 0) co_return error_answer(400, "missing file field");
  const auto& file_name = (*field)->filename;
  // The match is exact and case-sensitive; a part sent without a file name is refused as well.
  if (!file_name || !file_name->ends_with(kBundleSuffix)) {
    co_return error_answer(400, "Manual updates require a signed .corvane-update bundle");
  }
  const BodySlice content(upload, (*field)->offset, content_size);

  const auto metrics = state.product_metrics;
  const updater::Installation& installation = env->updater->installation;

  // The bundle stage: structure, platform, signature, staging, checksum.
  auto stage = [&]() -> AppResult<updater::VerifiedPackage> {
    const std::string_view target = env->target.empty() ? updater::build_target() : env->target;
    auto bundle = updater::read_update_bundle(content, target);
    // Returning here keeps a bundle refused while being read from reaching the staging step.
    if (!bundle) return Err(std::move(bundle).error());
    return updater::stage_verified_bundle(*bundle, content, env->updater->sources.signing_key_pem,
                                          installation.temp_dir);
  };
  AppResult<updater::VerifiedPackage> staged = co_await runtime::spawn_blocking(stage);
  // A bundle that fails verification still counts as an attempt with a failed outcome.
  if (!staged) {
    co_await count_attempt(metrics);
    // The wrapped error supplies the text and the metrics outcome, while failure_json gets the
    // original, so the kind is judged from the updater's own error.
    const AppResult<void> wrapped = Err(AppError::validation("update_bundle", staged.error().to_string()));
    co_await count_outcome(metrics, wrapped);
    co_return error_answer(400, wrapped.error().to_string(), update::failure_json(staged.error()));
  }
  // Held in an optional so that release_package can destroy it on the pool before the coroutine
  // ends.
  std::optional<updater::VerifiedPackage> package(std::move(staged).value());

  if (!query->allow_downgrade) {
    if (auto refusal = downgrade_refusal(package->package_name)) {
      co_await release_package(package);
      co_return std::move(*refusal);
    }
  }

  // The installation: the flag is taken only now, after validation.
  co_await count_attempt(metrics);
  // The guard is handed out of the job on success, so the flag is still held when the restart is
  // started.
  auto install = [&]() -> AppResult<updater::UpdateGuard> {
    auto guard = updater::take_update_guard(installation, *env->updater->clock);
    if (!guard) return guard;
    if (auto ok = updater::install_and_arm_package(installation, *package, std::nullopt); !ok) {
      return Err(std::move(ok).error());  // the guard releases the flag
    }
    return guard;
  };
  AppResult<updater::UpdateGuard> installed = co_await runtime::spawn_blocking(install);
  if (installed) {
    // Without this the guard would release the flag when the coroutine ends, with the restart
    // already started.
    installed->keep();
    updater::spawn_restart_thread(installation);
  }
  // Done for both outcomes, since the staged copy has no use once installing has succeeded or
  // failed.
  co_await release_package(package);
  if (!installed) {
    const AppResult<void> failed = Err(installed.error());
    co_await count_outcome(metrics, failed);
    co_return update::update_error_response(failed.error());
  }
  const AppResult<void> success{};
  co_await count_outcome(metrics, success);
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["restarting"] = true;
  co_return http::json_status_response(200, body);
}

}  // namespace corvane::web::update_upload
