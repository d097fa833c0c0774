// POST /api/update/upload against a temporary installation root: the form
// refusals, bundle errors, downgrade answers, the busy flag and the pending
// marker, an installation error, and the installation with its restart
// (through a recording process replacement). Bundles are built by hand and
// signed by the openssl command line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "config/model.hpp"
#include "core/byte_source.hpp"
#include "core/digest.hpp"
#include "product_metrics/product_metrics.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/openssl_signer.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"
#include "updater/installation.hpp"
#include "updater_install/tar_builder.hpp"
#include "web/http/multipart.hpp"
#include "web/update_upload/update_upload.hpp"

namespace corvane::web::update_upload {
namespace {

namespace fs = std::filesystem;
using corvane::testing::OpensslKey;
using corvane::testing::OpensslSigner;
using corvane::testing::TempDir;
using updater::testing::TarBuilder;
using Counters = std::map<std::string, std::uint64_t>;

// The fixture's environment gets this target, and the package names written out in full in the
// tests below must end with it too.
constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";
// Eight characters: the delimiter sizes in the spool test count on that length, and the content
// types written out in full repeat the same text.
constexpr std::string_view kBoundary = "b0undary";

// Records what the restart thread asks of the process.
class RecordingProcess final : public updater::ProcessReplacement {
 public:
  // A real replacement would not come back from here. Giving an error number instead keeps the
  // test process alive, after the call has been recorded under the lock for the waiting test
  // thread.
  int exec(const fs::path& target, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu_);
    execs_.push_back(target.string());
    args_ = args;
    cv_.notify_all();
    return ENOEXEC;
  }
  int spawn(const fs::path&, const std::vector<std::string>&) override { return ENOEXEC; }
  // Does nothing, so a request to end the process cannot take the test down with it.
  void exit_process(int) override {}

  // The targets of exec once one was asked for, within a few seconds.
  std::vector<std::string> wait_exec() {
    std::unique_lock lk(mu_);
    // The predicate is tested before the first wait, so an exec that came earlier is not missed.
    // When the time runs out the list is still empty, and the caller's comparison fails instead of
    // hanging.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return !execs_.empty(); });
    return execs_;
  }
  std::vector<std::string> args() {
    std::lock_guard lk(mu_);
    return args_;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return execs_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> execs_;
  std::vector<std::string> args_;
};

// Builds a form of two parts. The small part named "skipped" comes first, so the reader has to
// pass over a part before it finds the wanted one. An empty `filename` leaves that parameter out
// altogether, which is how the "no file name" case is made.
std::string form(std::string_view content, std::string_view filename, std::string_view name = "file") {
  std::string body =
      "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"skipped\"\r\n\r\nx\r\n";
  body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
          "\"";
  if (!filename.empty()) body += "; filename=\"" + std::string(filename) + "\"";
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}

// Sets up an installation below a temporary directory and sends uploads through the route's own
// function, with no listener. The clock and the process replacement are shared with the updater
// environment, so a test can read and steer what the route sees. State such as counters and
// installed files carries over between calls within one test.
class UploadRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(tmp());
    // The stand-alone text lets a test tell by content whether the program was replaced: bundles
    // carry "new-binary" and their version instead.
    dir_.write("root/corvane", "old-binary");
    auto updater_env = std::make_shared<updater::UpdaterEnv>();
    updater_env->clock = clock_;
    updater_env->timer = clock_;
    updater_env->sources.signing_key_pem = key_.public_pem;
    auto& inst = updater_env->installation;
    inst.executable = root() / "corvane";
    // Data directory and program directory are the same here, so the pending marker is looked for
    // beside the program.
    inst.data_dir = root();
    inst.temp_dir = tmp();
    // Two arguments that the restart has to hand on unchanged; the restart test compares them with
    // what exec received.
    inst.restart_arguments = {"--flag", "value"};
    inst.process = process_;
    inst.restart_delay = std::chrono::milliseconds(1);
    auto env = std::make_shared<UploadEnv>();
    env->updater = updater_env;
    env->target = std::string(kTarget);
    env_ = env;
    metrics_ = std::make_shared<product_metrics::ProductMetrics>(
        clock_, true, config::Config::default_config().charger_integration);
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path tmp() const { return dir_ / "tmp"; }

  // Gives a signed bundle as an uncompressed tar of three entries: the checksum list, its
  // signature and the package. `package` and `name` replace the defaults, so a test can spoil one
  // of them while digest and signature still fit.
  std::string bundle(const std::string& version, const std::string& package = "",
                     const std::string& name = "") const {
    const std::string pkg =
        package.empty() ? TarBuilder().file("corvane", "new-binary " + version).gz() : package;
    const std::string n = name.empty() ? "corvane-" + version + "-" + std::string(kTarget) + ".tar.gz" : name;
    // The digest is taken over the compressed package, as it is stored in the bundle. Only this
    // text is signed; the package is tied to the signature through its digest, so the list must be
    // built after the package is final.
    const std::string sums = sha256_hex(pkg) + "  " + n + "\n";
    return TarBuilder()
        .file("SHA256SUMS", sums)
        .file("SHA256SUMS.sig", signer_.sign(key_, sums))
        .file(n, pkg)
        .tar();
  }

  // The body in memory, or spooled to a file as the listener gives it.
  enum class Body { Memory, Spooled };
  // Runs one request to its end on the fixture's event loop and gives the answer. The loop is
  // driven by the calling thread, which the test of the installation's thread relies on.
  http::Response call(std::string body, std::string query = "",
                      std::string type = "multipart/form-data; boundary=b0undary",
                      Body where = Body::Memory) {
    http::Request req;
    req.method = "POST";
    req.target = "/api/update/upload" + query;
    req.headers.add("content-type", std::move(type));
    if (where == Body::Spooled) {
      auto spool = SpoolFile::create(dir_.path());
      EXPECT_TRUE(spool && spool->append(body));
      // The spool file moves into shared ownership with the request, and `req.body` stays empty,
      // so the route has to read the upload from the file.
      req.body_file = std::make_shared<SpoolFile>(std::move(*spool));
    } else {
      req.body = std::move(body);
    }
    // 100 MiB, that is 100 * 1024 * 1024 bytes.
    req.body_limit = 104'857'600;
    AppState state{.snapshots = snapshots_.subscribe()};
    state.product_metrics = metrics_;
    return corvane::testing::run_sync(ctx_, update_upload(std::move(state), env_, std::move(req)));
  }

  // Keeps the counters whose names start with "update_", so other metrics cannot disturb a
  // comparison. Tests compare the whole map: an unexpected update counter fails them as much as a
  // wrong number does.
  Counters counters() const {
    Counters out;
    for (const auto& [k, v] : metrics_->view().saved.active.counters) {
      if (k.starts_with("update_")) out[k] = v;
    }
    return out;
  }

  // Counts the verified packages left in the temporary directory. Zero after a call means that its
  // staged file, if there was one, is gone again.
  std::size_t staged() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp()))
      n += e.path().filename().string().starts_with("corvane-verified-update-");
    return n;
  }

  OpensslSigner& signer_ = corvane::testing::release_signer().signer;
  const OpensslKey& key_ = corvane::testing::release_signer().key;
  TempDir dir_;
  boost::asio::io_context ctx_;
  // Shared pointers, because SetUp puts the same objects into the updater environment: the test
  // then reads the very clock and recorder that the updater uses.
  std::shared_ptr<corvane::testing::FakeClock> clock_ = std::make_shared<corvane::testing::FakeClock>();
  std::shared_ptr<RecordingProcess> process_ = std::make_shared<RecordingProcess>();
  std::shared_ptr<const UploadEnv> env_;
  std::shared_ptr<product_metrics::ProductMetrics> metrics_;
  runtime::watch::Sender<driver::DriverSnapshot> snapshots_{driver::DriverSnapshot{}};
};

// Each row is refused on account of its query or form, so no update attempt is counted. In a row
// an empty `type` stands for the usual form content type, and an empty `answer` means that just
// the status is compared.
TEST_F(UploadRoute, FormRefusalsCountNothing) {
  // One correctly signed bundle of a newer version serves the rows that carry a bundle, so a
  // refusal there comes from the form around it and not from the bundle.
  const std::string good = bundle("0.67.0");
  const std::string name = "x.corvane-update";
  const std::string b = std::string(kBoundary);
  struct Case {
    const char* what;
    std::string body;
    std::string query;
    std::string type;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"allow_downgrade TRUE", form(good, name), "?allow_downgrade=TRUE", "", 400,
       "Failed to deserialize query string: allow_downgrade: provided string was not `true` or `false`"},
      {"allow_downgrade 1", form(good, name), "?allow_downgrade=1", "", 400,
       "Failed to deserialize query string: allow_downgrade: provided string was not `true` or `false`"},
      {"allow_downgrade twice", form(good, name), "?allow_downgrade=true&allow_downgrade=true", "", 400, ""},
      {"not a form", good, "", "application/octet-stream", 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"no file field", form(good, name, "other"), "", "", 400,
       R"({"error":"missing file field","ok":false})"},
      {"empty file field", form("", name), "", "", 400, R"({"error":"missing file field","ok":false})"},
      {"no file name", form(good, ""), "", "", 400,
       R"({"error":"Manual updates require a signed .corvane-update bundle","ok":false})"},
      {"update.tar", form(good, "update.tar"), "", "", 400,
       R"({"error":"Manual updates require a signed .corvane-update bundle","ok":false})"},
      {"suffix in other case", form(good, "Update.CORVANE-UPDATE"), "", "", 400,
       R"({"error":"Manual updates require a signed .corvane-update bundle","ok":false})"},
      {"broken part before the file", "--" + b + "\r\nbroken\r\n\r\nx\r\n--" + b + "--", "", "", 400,
       R"({"error":"invalid multipart upload: failed to read the part headers","ok":false})"},
      {"file content without its delimiter",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" +
           good,
       "", "", 400, R"({"error":"failed to read upload: incomplete multipart stream","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.type.empty() ? call(c.body, c.query) : call(c.body, c.query, c.type);
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Checked once after all rows: a single counted attempt or leftover file from any of them would
  // show here.
  EXPECT_EQ(counters(), Counters{});
  EXPECT_EQ(staged(), 0u);
}

TEST(UploadForm, FileFieldIsAViewIntoTheBody) {
  const std::string body = form("bundle bytes", "a.corvane-update");
  auto field = http::read_multipart_field("multipart/form-data; boundary=b0undary", body, "file");
  // Two levels: the outer one says whether the form could be read, the inner one whether the field
  // was found.
  ASSERT_TRUE(field && *field);
  EXPECT_EQ((*field)->content, "bundle bytes");
  EXPECT_EQ((*field)->filename, "a.corvane-update");
  // The two pointer checks prove that the content lies inside `body` and was not copied. The field
  // is therefore usable only as long as the body lives.
  EXPECT_GE((*field)->content.data(), body.data());
  EXPECT_LE((*field)->content.data() + (*field)->content.size(), body.data() + body.size());
}

TEST(UploadForm, SpooledBodyGivesTheSameFieldWhereverTheDelimiterFalls) {
  // The reader scans a body in a file a window of 64 KiB at a time from the
  // part's content on: the closing delimiter (12 bytes) is put across that
  // window's edge, just before it and just after it.
  constexpr std::size_t kWindow = 64 * 1024;
  const std::string type = "multipart/form-data; boundary=b0undary";
  TempDir dir;
  // The delimiter is CR LF, two dashes and the boundary: 2 + 2 + 8 = 12 bytes. With kWindow - 12
  // bytes of content it ends exactly at the window's edge; with kWindow - 11 its last byte falls
  // beyond it, with kWindow - 6 it is halved, with kWindow - 1 just the CR is inside, and with
  // kWindow it starts in the next window. The last size needs several windows.
  for (std::size_t content_size :
       {kWindow - 12, kWindow - 11, kWindow - 6, kWindow - 1, kWindow, 3 * kWindow + 7}) {
    const std::string content(content_size, 'c');
    const std::string body = form(content, "a.corvane-update");
    auto spool = SpoolFile::create(dir.path());
    ASSERT_TRUE(spool && spool->append(body));
    auto field = http::find_multipart_field(type, *spool, "file");
    ASSERT_TRUE(field && *field) << content_size;
    // Offset and size count within the file, which holds the same bytes as `body`, so they can be
    // applied to the string directly.
    EXPECT_EQ(body.substr((*field)->offset, (*field)->size), content) << content_size;
    EXPECT_EQ((*field)->filename, "a.corvane-update");
    // Without the closing delimiter the part has no end, in a file as in memory.
    const std::string cut = body.substr(0, body.size() - 16);
    // The 16 bytes cut off are the whole tail that form() writes: CR LF, two dashes, the boundary,
    // two dashes, CR LF. The content then runs to the end of the file.
    auto spool_cut = SpoolFile::create(dir.path());
    ASSERT_TRUE(spool_cut && spool_cut->append(cut));
    auto incomplete = http::find_multipart_field(type, *spool_cut, "file");
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().kind, http::MultipartError::Kind::Content);
  }
}

// Holds the installation at its first step until the request's own event loop
// has run a handler: with the file work on the request's thread that handler
// could never run, and the step fails with ETIMEDOUT instead of EIO.
class LoopMustRun final : public updater::InstallFaults {
 public:
  explicit LoopMustRun(boost::asio::io_context& ctx) : ctx_(ctx) {}
  // Returning 0 lets a step go on; an error number makes it fail. The later steps are not reached,
  // because both outcomes of the wait below are errors.
  int before_step(updater::InstallStep step, const fs::path&) override {
    if (step != updater::InstallStep::CreateStaging) return 0;
    // Queued on the loop that the request's thread is running. It can run while this call waits
    // only if the installation has a thread of its own.
    boost::asio::post(ctx_, [this] {
      std::lock_guard lk(mu_);
      ran_ = true;
      cv_.notify_all();
    });
    // Waiting releases the lock, so the handler can set the flag. If the handler was quicker, the
    // predicate is already true and there is no wait.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return ran_; }) ? EIO : ETIMEDOUT;
  }

 private:
  boost::asio::io_context& ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ran_ = false;
};

TEST_F(UploadRoute, InstallationRunsOffTheRequestThread) {
  LoopMustRun hook(ctx_);
  // The hook is set for the whole process and points to a local object, so it has to be taken out
  // again before this test returns.
  updater::set_install_faults(&hook);
  auto r = call(form(bundle("0.67.0"), "u.corvane-update"));
  updater::set_install_faults(nullptr);
  EXPECT_EQ(r.status, 500u);
  // Both outcomes of the hook give a failed installation, so the text decides: error 5 is EIO, the
  // sign that the loop ran its handler meanwhile.
  EXPECT_EQ(r.body, R"x({"error":"I/O error: Input/output error (os error 5)","ok":false})x");
  EXPECT_EQ(TempDir::read(root() / "corvane"), "old-binary");
}

// One sequence on one fixture, and the order matters: counters add up from step to step, and a
// flag kept by one upload would make a later one busy.
TEST_F(UploadRoute, BundleErrorsDowngradesBusyAndFailure) {
  const std::string wrapped =
      R"({"error":"Validation error: update_bundle - Update error: Invalid signed .corvane-update bundle",)"
      R"("failure":{"kind":"not_a_bundle"},"ok":false})";
  const std::string name = "update.corvane-update";

  // A fourth entry: a bundle error, counted as a validation failure.
  auto r = call(form(TarBuilder()
                         .file("SHA256SUMS", "s")
                         .file("SHA256SUMS.sig", "s")
                         .file("corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz", "p")
                         .file("README", "r")
                         .tar(),
                     name));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, wrapped);
  // The fixture is new for each test, so these are the absolute numbers after the first upload.
  EXPECT_EQ(counters(),
            (Counters{{"update_attempted", 1}, {"update_failed", 1}, {"update_failed_validation", 1}}));

  // Signed with another key: a bundle error too, after which nothing is staged.
  OpensslKey other = signer_.key("other", 2048);
  // Built by hand because bundle() signs with the release key. Name and digest are right here,
  // which leaves the signature as the sole fault.
  const std::string pkg = TarBuilder().file("corvane", "x").gz();
  const std::string pkg_name = "corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz";
  const std::string sums = sha256_hex(pkg) + "  " + pkg_name + "\n";
  r = call(form(TarBuilder()
                    .file("SHA256SUMS", sums)
                    .file("SHA256SUMS.sig", signer_.sign(other, sums))
                    .file(pkg_name, pkg)
                    .tar(),
                name));
  EXPECT_EQ(
      r.body,
      R"({"error":"Validation error: update_bundle - Update error: Release checksum signature verification failed",)"
      R"("failure":{"kind":"untrusted"},"ok":false})");
  EXPECT_EQ(staged(), 0u);

  // Possible downgrades: 409 with the five keys; nothing counted or staged.
  const Counters after_errors = counters();
  r = call(form(bundle("0.60.0"), name));
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(
      r.body,
      R"({"current_version":"0.66.107","error":"downgrade_confirmation_required","message":"This bundle )"
      R"(installs version 0.60.0, which is older than the running version 0.66.107. Nothing was installed. )"
      R"(Upload it again with allow_downgrade=true to install it.","ok":false,"package_version":"0.60.0"})");
  // "nightly" cannot be ordered against the running version, so the answer has a null
  // package_version. Giving allow_downgrade=false does not count as a confirmation.
  r = call(form(bundle("nightly"), name), "?allow_downgrade=false");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(
      r.body,
      R"({"current_version":"0.66.107","error":"downgrade_confirmation_required","message":"The version of )"
      R"(this bundle cannot be compared with the running version 0.66.107, so it may be older. Nothing was )"
      R"(installed. Upload it again with allow_downgrade=true to install it.","ok":false,"package_version":null})");
  // The version is read from the package's name: its last part, twenty nines, is above the largest
  // 64-bit number, 18446744073709551615. The first argument only fills the program's text here.
  r = call(form(bundle("0.66.107", "", "corvane-0.66.99999999999999999999-x86_64-unknown-linux-gnu.tar.gz"),
                name));
  EXPECT_EQ(r.status, 409u) << "a version beyond 64 bits cannot be compared";
  EXPECT_EQ(counters(), after_errors);
  EXPECT_EQ(staged(), 0u);

  // A recent pending marker: busy, the flag released again.
  const fs::path marker = root() / "update-pending.json";
  dir_.write("root/update-pending.json", "{}");
  // A new file carries the machine's time, but the updater is given the fake clock. Setting both
  // file times to that clock's present makes the marker's age zero for the updater.
  const auto now = static_cast<time_t>(clock_->unix_seconds());
  struct timespec times[2] = {{now, 0}, {now, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
  r = call(form(bundle("0.67.0"), name));
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(
      r.body,
      R"({"error":"Update error: An earlier update is still being checked; try again in a few minutes.",)"
      R"("failure":{"kind":"busy"},"ok":false})");
  // Left in place, the marker would make the next upload busy as well.
  fs::remove(marker);
  Counters expected = after_errors;
  // Unlike a downgrade answer, a busy answer counts as an attempt that failed. The "other" counter
  // may not exist yet; the map then starts it at zero.
  expected["update_attempted"] += 1;
  expected["update_failed"] += 1;
  expected["update_failed_other"] += 1;
  EXPECT_EQ(counters(), expected);

  // An installation error: 500, the program untouched, the flag released.
  r = call(form(bundle("0.67.0", TarBuilder().file("README", "r").gz()), name));
  // The package is signed correctly but has no program in it, so the fault shows up at extraction.
  // A 500 instead of another 409 also shows that the busy upload before it gave the flag back.
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            R"({"error":"Update error: Package missing 'corvane' binary after extraction","ok":false})");
  EXPECT_EQ(TempDir::read(root() / "corvane"), "old-binary");
  EXPECT_EQ(staged(), 0u);

  expected["update_attempted"] += 1;
  expected["update_failed"] += 1;
  expected["update_failed_other"] += 1;
  EXPECT_EQ(counters(), expected);
}

// A successful installation keeps the process's update flag until the
// process is replaced, so it runs in a child process of its own.
TEST_F(UploadRoute, InstallsRestartsAndKeepsTheFlag) {
  // This style starts the test program anew for the child instead of going on from a bare fork,
  // which matters where other threads may be running. The child goes through SetUp itself and has
  // its own directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations inside the block are not seen by the parent, so the child turns them into
  // exit code 1 and the parent checks for 0. The second upload is newer and allows downgrades as
  // well, which leaves the flag as the reason for its 409.
  EXPECT_EXIT(
      {
        const std::string name = "update.corvane-update";
        // An equal version installs without confirmation, then restarts;
        // the bundle is read from the body's spool file.
        auto r =
            call(form(bundle("0.66.107"), name), "", "multipart/form-data; boundary=b0undary", Body::Spooled);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"ok":true,"restarting":true})");
        EXPECT_EQ(TempDir::read(root() / "corvane"), "new-binary 0.66.107");
        EXPECT_EQ(TempDir::read(root() / "corvane.old"), "old-binary");
        EXPECT_EQ(staged(), 0u);
        EXPECT_EQ(process_->wait_exec(), std::vector<std::string>{(root() / "corvane").string()});
        EXPECT_EQ(process_->args(), (std::vector<std::string>{"--flag", "value"}));
        EXPECT_EQ(counters(), (Counters{{"update_attempted", 1}, {"update_installed", 1}}));

        // The flag stays set until the process is replaced.
        r = call(form(bundle("0.67.0"), name), "?allow_downgrade=true");
        EXPECT_EQ(r.status, 409u);
        EXPECT_EQ(TempDir::read(root() / "corvane"), "new-binary 0.66.107");
        EXPECT_EQ(staged(), 0u);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::web::update_upload
