#include "app/bootstrap.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "app/driver_build.hpp"
#include "app/runtime_settings.hpp"
#include "config/instance.hpp"
#include "config/save.hpp"
#include "config/startup/config_step.hpp"
#include "config/web_account_copy.hpp"
#include "core/ascii_text.hpp"
#include "core/data_dir.hpp"
#include "core/text.hpp"
#include "driver/access.hpp"
#include "driver/runtime.hpp"
#include "gx_broker/pairing.hpp"
#include "gx_management/plan.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "persistence/stop_save.hpp"
#include "persistence/subscriber.hpp"
#include "persistence/text_file.hpp"
#include "ports/clock.hpp"
#include "product_metrics/task.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "session/history.hpp"
#include "updater/installation.hpp"
#include "updater/git_impl.hpp"
#include "updater/repo.hpp"
#include "vrm/client.hpp"
#include "vrm/service.hpp"

namespace corvane::app {

namespace {

constexpr const char* kTarget = "corvane::bootstrap";

bool exists_any(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Prepares a demo instance on its first start: the Alfen profile on
// 127.0.0.1 with the instance's settings, the old file backed up, the flag
// cleared. A file that cannot be loaded is left to the configuration step.
AppResult<void> prepare_demo_instance(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& config_path) {
  auto instance = config::read_instance_file(data_dir);
  if (!instance) return Err(std::move(instance).error());
  if (!*instance || !(*instance)->demo) return {};
  auto loaded = config::Config::load(config_path);
  if (!loaded) return {};
  config::Config config = *loaded ? std::move(**loaded) : config::Config::default_config();
  config.charger_profiles = config::LegacyChargerProfiles{};
  config.modbus.ip = "127.0.0.1";
  config.apply_instance(**instance, data_dir);
  if (auto backup = config::backup_config_file(config_path); !backup) return Err(std::move(backup).error());
  if (auto saved = config.save(config_path); !saved) return Err(std::move(saved).error());
  return config::Instance::clear_demo_flag(data_dir);
}

void remove_retired_setup_claim(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "setup-claim.json";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    LOG_WARN(kTarget, "Unable to remove retired setup claim file", logging::text("error", io_error_text(ec)));
  }
}

// Trust anchors of the outside services (VRM, product metrics): the system
// store, and the extra CA file a test harness names.
AppResult<net::TrustAnchors> outside_trust(const core::OutsideEndpoints& outside) {
  net::TrustAnchors trust;
  if (outside.extra_ca_file) {
    auto pem = persistence::read_file_bytes(*outside.extra_ca_file);
    if (!pem) return Err(std::move(pem).error());
    trust.pem.push_back(std::move(*pem));
  }
  return trust;
}

// The upload client of product metrics: the endpoint of the outside record.
AppResult<std::shared_ptr<product_metrics::MetricsTransport>> product_metrics_transport(
    const core::OutsideEndpoints& outside, std::shared_ptr<ports::Timer> timer) {
  auto trust = outside_trust(outside);
  if (!trust) return Err(std::move(trust).error());
  return product_metrics::make_http_transport(outside.product_metrics_endpoint, std::move(timer),
                                              std::move(*trust));
}

}  // namespace

bool uses_default_web_password(const config::Config& config) {
  return config::uses_default_web_password(config.web);
}

void keep_web_account_copy(const std::filesystem::path& config_path, const config::WebConfig& web,
                           bool uses_default) {
  if (auto copy = config::save_web_account_copy(config_path, web, uses_default); !copy) {
    LOG_WARN(kTarget, "Could not keep a copy of the web account for recovery",
             logging::text("error", copy.error().to_string()));
  }
}

boost::asio::awaitable<void> settle_web_password_check(RuntimeContext& ctx, bool uses_default) {
  ctx.default_web_password = uses_default;
  config::publish_web_password_check(uses_default ? config::WebPasswordCheck::Default
                                                  : config::WebPasswordCheck::NotDefault);
  if (!uses_default) co_return;
  ctx.setup_required = true;
  // The GX-facing services as a setup start has them: held back (a managed
  // MQTT Control Panel keeps its producer in the held-back form).
  co_await stop_gx_producers(ctx.services);
  config::Config producer_config;
  {
    auto rt = co_await ctx.driver->lock();
    rt->config_store.reset();
    rt->site_provider.reset();
    driver::set_driver_state(*rt, driver::DriverState::of(driver::DriverState::Kind::SetupRequired));
    producer_config = rt->config;
  }
  DriverHandles handles{ctx.endpoints.snapshots, ctx.endpoints.status_lines, ctx.endpoints.pending_commands};
  (void)co_await restart_gx_producers(ctx.services, nullptr, std::move(producer_config), handles);
}

void persist_default_config(const config::Config& config, const std::filesystem::path& config_path) {
  if (auto saved = config.save(config_path); !saved) {
    LOG_WARN(kTarget, "Failed to persist default configuration to YAML",
             logging::text("error", saved.error().to_string()));
  }
}

boost::asio::awaitable<AppResult<RuntimeContext>> bootstrap() {
  BootstrapSeams seams;
  co_return co_await bootstrap(std::move(seams));
}

namespace {

namespace startup = config::startup;

// Where the service keeps its files and what it learns of them first.
struct StartupFiles {
  std::filesystem::path data_dir;
  bool is_gx = false;
  std::shared_ptr<const std::filesystem::path> config_path;
  std::optional<config::Instance> instance;
};

// The data directory (made private), then a demo instance's first start and
// the named-instance record itself.
AppResult<StartupFiles> prepare_files(const BootstrapSeams& seams) {
  StartupFiles files;
  files.data_dir = core::resolve_data_dir();
  files.is_gx = exists_any(seams.machine_file);
  if (auto made = core::create_private_dir(files.data_dir); !made) return Err(std::move(made).error());
  LOG_INFO(kTarget, "DataStore initialized", logging::display("path", path_display(files.data_dir)));
  files.config_path = std::make_shared<const std::filesystem::path>(files.data_dir / "config.yaml");
  if (auto demo = prepare_demo_instance(files.data_dir, *files.config_path); !demo)
    return Err(std::move(demo).error());
  auto instance_read = config::read_instance_file(files.data_dir);
  if (!instance_read) return Err(std::move(instance_read).error());
  files.instance = std::move(*instance_read);
  return files;
}

// How the service starts: whether the web account uses the built-in
// password (none while that still needs a stored hash checked), whether
// first-run setup is required and whether the GX-facing services are held
// back.
struct StartupMode {
  std::optional<bool> default_password;
  bool setup_required = false;
  bool gx_held_back = false;
};

// Whether the web account uses the built-in password is known at once
// unless that needs a stored hash checked (slow): a loaded file then starts
// normally and run_main settles it later. The web-only recovery surface
// needs the answer to choose its mode.
boost::asio::awaitable<StartupMode> assess_startup(const startup::ConfigLoadOutcome& outcome) {
  const config::Config& config = outcome.config;
  StartupMode mode;
  mode.default_password = outcome.default_web_password;
  if (!mode.default_password) mode.default_password = config::known_default_web_password(config.web);
  if (!mode.default_password && outcome.kind == startup::ConfigLoadKind::Recovery) {
    auto check = [web = config.web] { return config::uses_default_web_password(web); };
    mode.default_password = co_await runtime::spawn_blocking(std::move(check));
  }
  if (outcome.kind == startup::ConfigLoadKind::DefaultsOnly || mode.default_password.value_or(false)) {
    mode.setup_required = true;
  } else if (outcome.recovery) {
    mode.setup_required = !outcome.recovery->auth_trusted;
  }
  if (mode.default_password) {
    config::publish_web_password_check(*mode.default_password ? config::WebPasswordCheck::Default
                                                              : config::WebPasswordCheck::NotDefault);
  }
  mode.gx_held_back = mode.setup_required || outcome.recovery.has_value();
  if (outcome.kind == startup::ConfigLoadKind::DefaultsOnly) {
    LOG_WARN(kTarget,
             "No persisted configuration found; using built-in defaults until the setup wizard runs");
  }
  co_return mode;
}

// The driver (logging is set up here) with the automatic update cycle.
AppResult<driver::BuiltDriver> build_startup_driver(const config::Config& config, const StartupFiles& files,
                                                    const std::optional<startup::ConfigRecovery>& recovery,
                                                    std::shared_ptr<product_metrics::ProductMetrics> metrics,
                                                    const BootstrapSeams& seams,
                                                    const std::shared_ptr<ports::SystemClock>& clock,
                                                    std::shared_ptr<persistence::StopSave> stop_save) {
  DriverBuildOptions build_options;
  if (files.instance) build_options.instance_name = files.instance->name;
  if (recovery) build_options.config_recovery_stage = recovery->stage;
  build_options.product_metrics = std::move(metrics);
  auto env = std::make_shared<updater::UpdaterEnv>();
  env->sources = updater::release_sources(seams.outside);
  env->timer = clock;
  env->clock = clock;
  env->installation = updater::process_installation();
  env->installation.stop_save = std::move(stop_save);
  env->checks = updater::process_check_record();
  build_options.updater_env = std::move(env);
  return build_driver(config, files.data_dir, build_options);
}

// What the web handlers read of the start-up, with the applier of changed
// settings.
std::shared_ptr<web::StartupFacts> startup_facts(const StartupFiles& files,
                                                 const startup::ConfigLoadOutcome& outcome,
                                                 std::shared_ptr<gx_broker::PairingService> pairing,
                                                 RuntimeServicesHandle services,
                                                 const driver::DriverEndpoints& endpoints, bool gx_held_back,
                                                 const boost::asio::any_io_executor& workers) {
  auto facts = std::make_shared<web::StartupFacts>();
  facts->config_recovery = outcome.recovery;
  facts->migration_report = std::make_shared<web::MigrationReportSlot>(outcome.report);
  if (files.instance) facts->instance = config::RuntimeOverrides::NamedInstance{*files.instance, files.data_dir};
  facts->on_gx = files.is_gx;
  facts->started_without_control = gx_held_back;
  facts->data_dir = files.data_dir;
  facts->mqtt_identity = std::move(pairing);
  facts->settings_applier = std::make_shared<RuntimeSettingsApplier>(RuntimeSettingsContext{
      std::move(services),
      DriverHandles{endpoints.snapshots, endpoints.status_lines, endpoints.pending_commands},
      facts->runtime_overrides(), workers});
  return facts;
}

// The VRM pricing service and its refresh task; none (logged) when its
// connection file or client cannot be had.
std::shared_ptr<vrm::VrmPricingService> start_vrm_pricing(driver::DriverRuntime& rt, const StartupFiles& files,
                                                          const BootstrapSeams& seams,
                                                          const std::shared_ptr<ports::SystemClock>& clock,
                                                          const boost::asio::any_io_executor& ex) {
  auto vrm_path = vrm::vrm_connection_path(files.data_dir);
  auto stored = vrm::load_vrm_connection(vrm_path);
  vrm::VrmResult<std::shared_ptr<vrm::VrmClient>> client = Err(vrm::VrmError::StorageFailed);
  auto trust = outside_trust(seams.outside);
  if (stored && trust) client = vrm::VrmClient::create(clock, seams.outside.vrm_api_base, std::move(*trust));
  if (!client) {
    LOG_WARN(kTarget, "VRM pricing is unavailable; using static session pricing",
             logging::text("error", vrm::to_string(client.error())));
    return nullptr;
  }
  auto service = std::make_shared<vrm::VrmPricingService>(std::move(vrm_path), std::move(*stored),
                                                          std::move(*client), clock, clock);
  rt.vrm = service;
  runtime::spawn_detached(ex, vrm::run_vrm_refresh(service, clock));
  return service;
}

// The persistence subscriber: it saves what the driver holds now, also on
// a first start (no file to load), where that is the configured values.
void start_persistence(driver::DriverRuntime& rt, const driver::DriverHandle& handle,
                       const driver::DriverEndpoints& endpoints, const std::shared_ptr<ports::SystemClock>& clock,
                       const boost::asio::any_io_executor& ex, std::shared_ptr<persistence::StopSave> stop_save) {
  auto events = endpoints.events.subscribe();
  auto store = persistence::DataStore::create(rt.config.persistence_path);
  logging::LogContext log{"persistence_subscriber", {}, {}, {}};
  persistence::store_driver_values(*store, driver::persisted_values(rt), log);
  persistence::SubscriberSettings settings;
  settings.current_values = driver::current_values_source(handle);
  settings.stored_values = std::make_shared<persistence::StoredValues>();
  settings.stored_values->publish(*store);
  rt.stored_values = settings.stored_values;
  // The save of an orderly stop goes through the same channel, after every
  // change the driver sent before it.
  stop_save->attach(endpoints.events);
  // A stop that leaves the driver running (the restart into an update)
  // has it end the open session first. The driver holds the stop save:
  // the step holds the driver only weakly.
  stop_save->attach_session_end(
      [driver = std::weak_ptr(handle), ex](std::chrono::milliseconds limit) {
        auto held = driver.lock();
        if (!held) return;
        auto done = std::make_shared<persistence::SaveDone>();
        auto end = [held, done]() -> boost::asio::awaitable<void> {
          co_await driver::end_session_for_stop(held);
          done->finish(true);
        };
        runtime::spawn_detached(ex, std::move(end));
        (void)done->wait_for(limit);
      });
  rt.stop_save = std::move(stop_save);
  runtime::spawn_detached(ex, persistence::run_persistence_subscriber(std::move(store), std::move(events),
                                                                      std::move(log), clock, clock,
                                                                      std::move(settings)));
}

// Product metrics: without an upload address or client nothing is read or
// written in this run.
boost::asio::awaitable<void> start_product_metrics(std::shared_ptr<product_metrics::ProductMetrics> metrics,
                                                   const StartupFiles& files, const BootstrapSeams& seams,
                                                   const std::shared_ptr<ports::SystemClock>& clock,
                                                   const boost::asio::any_io_executor& ex) {
  if (seams.outside.product_metrics_endpoint.empty()) {
    metrics->set_upload_address_configured(false);
    LOG_INFO(kTarget, "No product-metrics address in this build; usage reports are never sent");
    co_return;
  }
  auto transport = product_metrics_transport(seams.outside, clock);
  if (!transport) {
    LOG_WARN(kTarget, "Product diagnostics transport unavailable");
    co_return;
  }
  auto load = [metrics, data_dir = files.data_dir] { metrics->load_state(data_dir); };
  co_await runtime::spawn_blocking(std::move(load));
  runtime::spawn_detached(ex, product_metrics::run_product_metrics(clock, std::move(*transport), metrics));
}

}  // namespace

boost::asio::awaitable<AppResult<RuntimeContext>> bootstrap(BootstrapSeams seams) {
  auto clock = ports::SystemClock::shared();
  auto files = prepare_files(seams);
  if (!files) co_return Err(std::move(files).error());

  // Configuration.
  auto outcome = startup::load_config_with_recovery(*files->config_path,
                                                    startup::StartupContext{files->data_dir, files->is_gx});
  if (!outcome) co_return Err(std::move(outcome).error());
  const auto kind = outcome->kind;
  updater::set_service_configured(kind == startup::ConfigLoadKind::Loaded && !outcome->recovery &&
                                  !(files->instance && files->instance->name == "corvane"));

  // Product metrics count from here on, in memory until their file is read.
  auto metrics = std::make_shared<product_metrics::ProductMetrics>(
      clock, outcome->config.product_metrics_enabled, outcome->config.charger_integration,
      product_metrics::ProductMetricsSeams{{seams.machine_file, seams.venus_version_file}, {}});
  metrics->follow_charger(outcome->config);
  auto pairing = gx_broker::load_pairing_file(files->data_dir / "gx-pairing.json", clock, clock);
  outcome->config.victron_mqtt.paired_broker = pairing->current(
      std::string(trim_ascii_space(outcome->config.victron_mqtt.broker_host)), outcome->config.victron_mqtt.device_id);

  const StartupMode mode = co_await assess_startup(*outcome);
  remove_retired_setup_claim(files->data_dir);

  // The last save of an orderly stop, whichever road the stop takes.
  auto stop_save = std::make_shared<persistence::StopSave>(clock);
  auto built =
      build_startup_driver(outcome->config, *files, outcome->recovery, metrics, seams, clock, stop_save);
  if (!built) co_return Err(std::move(built).error());
  driver::DriverHandle handle = built->handle;
  driver::DriverEndpoints endpoints = std::move(built->endpoints);
  // Nobody else holds the driver before bootstrap returns.
  auto rt = handle->try_lock();
  (*rt)->session_history = session::load_session_history(files->data_dir);
  auto ex = runtime::base_executor(co_await boost::asio::this_coro::executor);
  if (!mode.gx_held_back) {
    (*rt)->config_store = std::make_shared<ConfigSaver>(files->config_path);
    configure_gx_data_source(**rt, ex);
  }

  // Control Panel plan and the runtime-services handle.
  auto services = make_runtime_services(files->is_gx && !files->instance.has_value(), mode.gx_held_back);
  services->on_gx = files->is_gx;
  services->control_panel_plan = gx_management::ControlPanelPlan::for_backend(
      files->data_dir, (*rt)->config, files->is_gx, files->instance.has_value());
  services->dbus = seams.dbus;
  auto facts = startup_facts(*files, *outcome, pairing, services, endpoints, mode.gx_held_back, ex);
  auto vrm_service = start_vrm_pricing(**rt, *files, seams, clock, ex);

  // Control block.
  if (mode.setup_required) {
    driver::set_driver_state(**rt, driver::DriverState::of(driver::DriverState::Kind::SetupRequired));
  } else if (outcome->recovery) {
    driver::set_driver_state(**rt, driver::DriverState::of(driver::DriverState::Kind::ConfigRecovery));
  }
  start_persistence(**rt, handle, endpoints, clock, ex, stop_save);
  co_await start_product_metrics(metrics, *files, seams, clock, ex);

  config::Config producer_config = (*rt)->config;
  rt->unlock();

  // GX-facing services.
  DriverHandles handles{endpoints.snapshots, endpoints.status_lines, endpoints.pending_commands};
  (void)co_await restart_gx_producers(services, nullptr, std::move(producer_config), handles);

  RuntimeContext ctx{std::move(outcome->recovery),
                     std::move(handle),
                     endpoints.snapshots,
                     endpoints.status_lines,
                     std::move(files->config_path),
                     mode.setup_required,
                     outcome->config.web,
                     mode.default_password,
                     kind != startup::ConfigLoadKind::DefaultsOnly,
                     std::nullopt,
                     std::move(endpoints),
                     std::move(services),
                     std::move(seams.outside)};
  ctx.product_metrics = std::move(metrics);
  if (kind == startup::ConfigLoadKind::DefaultsOnly) ctx.unsaved_defaults = std::move(outcome->config);
  ctx.vrm = std::move(vrm_service);
  ctx.stop_save = std::move(stop_save);
  ctx.startup = std::move(facts);
  co_return ctx;
}

}  // namespace corvane::app
