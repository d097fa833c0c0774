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
#include "driver/runtime.hpp"
#include "gx_broker/pairing.hpp"
#include "gx_management/plan.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "persistence/subscriber.hpp"
#include "persistence/text_file.hpp"
#include "ports/clock.hpp"
#include "product_metrics/task.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "session/history.hpp"
#include "updater/installation.hpp"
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

boost::asio::awaitable<AppResult<RuntimeContext>> bootstrap(BootstrapSeams seams) {
  namespace startup = config::startup;
  auto clock = ports::SystemClock::shared();

  // Data directory.
  const std::filesystem::path data_dir = core::resolve_data_dir();
  const bool is_gx = exists_any(seams.machine_file);
  if (auto made = core::create_private_dir(data_dir); !made) co_return Err(std::move(made).error());
  LOG_INFO(kTarget, "DataStore initialized", logging::display("path", path_display(data_dir)));
  auto config_path = std::make_shared<const std::filesystem::path>(data_dir / "config.yaml");

  // Demo instance, then the named-instance record itself.
  if (auto demo = prepare_demo_instance(data_dir, *config_path); !demo)
    co_return Err(std::move(demo).error());
  auto instance_read = config::read_instance_file(data_dir);
  if (!instance_read) co_return Err(std::move(instance_read).error());
  const std::optional<config::Instance> instance = std::move(*instance_read);

  // Configuration.
  auto outcome = startup::load_config_with_recovery(*config_path, startup::StartupContext{data_dir, is_gx});
  if (!outcome) co_return Err(std::move(outcome).error());
  config::Config config = std::move(outcome->config);
  const auto kind = outcome->kind;
  std::optional<startup::ConfigRecovery> recovery = std::move(outcome->recovery);
  updater::set_service_configured(kind == startup::ConfigLoadKind::Loaded && !recovery &&
                                  !(instance && instance->name == "corvane"));

  // Product metrics count from here on, in memory until their file is read.
  auto metrics = std::make_shared<product_metrics::ProductMetrics>(
      clock, config.product_metrics_enabled, config.charger_integration,
      product_metrics::ProductMetricsSeams{{seams.machine_file, seams.venus_version_file}, {}});

  auto pairing = gx_broker::load_pairing_file(data_dir / "gx-pairing.json", clock, clock);
  config.victron_mqtt.paired_broker = pairing->current(
      std::string(trim_ascii_space(config.victron_mqtt.broker_host)), config.victron_mqtt.device_id);

  // Start-up assessment. Whether the web account uses the built-in password
  // is known at once unless that needs a stored hash checked (slow): a
  // loaded file then starts normally and run_main settles it later. The
  // web-only recovery surface needs the answer to choose its mode.
  std::optional<bool> default_password = outcome->default_web_password;
  if (!default_password) default_password = config::known_default_web_password(config.web);
  if (!default_password && kind == startup::ConfigLoadKind::Recovery) {
    auto check = [web = config.web] { return config::uses_default_web_password(web); };
    default_password = co_await runtime::spawn_blocking(std::move(check));
  }
  bool setup_required = false;
  if (kind == startup::ConfigLoadKind::DefaultsOnly || default_password.value_or(false)) {
    setup_required = true;
  } else if (recovery) {
    setup_required = !recovery->auth_trusted;
  }
  if (default_password) {
    config::publish_web_password_check(*default_password ? config::WebPasswordCheck::Default
                                                         : config::WebPasswordCheck::NotDefault);
  }
  const bool gx_held_back = setup_required || recovery.has_value();

  if (kind == startup::ConfigLoadKind::DefaultsOnly) {
    LOG_WARN(kTarget,
             "No persisted configuration found; using built-in defaults until the setup wizard runs");
  }
  remove_retired_setup_claim(data_dir);

  // The driver; logging is set up here.
  DriverBuildOptions build_options;
  if (instance) build_options.instance_name = instance->name;
  if (recovery) build_options.config_recovery_stage = recovery->stage;
  build_options.product_metrics = metrics;
  {
    auto env = std::make_shared<updater::UpdaterEnv>();
    env->sources = updater::release_sources(seams.outside);
    env->timer = clock;
    env->clock = clock;
    env->installation = updater::process_installation();
    build_options.updater_env = std::move(env);
  }
  auto built = build_driver(config, data_dir, build_options);
  if (!built) co_return Err(std::move(built).error());
  driver::DriverHandle handle = built->handle;
  driver::DriverEndpoints endpoints = std::move(built->endpoints);
  // Nobody else holds the driver before bootstrap returns.
  auto rt = handle->try_lock();

  (*rt)->session_history = session::load_session_history(data_dir);

  if (!gx_held_back) {
    (*rt)->config_store = std::make_shared<ConfigSaver>(config_path);
    configure_gx_data_source(**rt, runtime::base_executor(co_await boost::asio::this_coro::executor));
  }

  // Control Panel plan and the runtime-services handle.
  auto plan =
      gx_management::ControlPanelPlan::for_backend(data_dir, (*rt)->config, is_gx, instance.has_value());
  auto services = make_runtime_services(is_gx && !instance.has_value(), gx_held_back);
  services->control_panel_plan = std::move(plan);
  services->dbus = seams.dbus;

  // What the configuration endpoints read of the start-up, and the applier
  // of changed settings.
  {
    auto& facts = **rt;
    facts.config_recovery = recovery;
    facts.migration_report = outcome->report;
    if (instance) facts.instance = config::RuntimeOverrides::NamedInstance{*instance, data_dir};
    facts.on_gx = is_gx;
    facts.data_dir = data_dir;
    facts.mqtt_identity = pairing;
    config::RuntimeOverrides overrides{is_gx, facts.instance, pairing.get()};
    facts.settings_applier = std::make_shared<RuntimeSettingsApplier>(RuntimeSettingsContext{
        services, DriverHandles{endpoints.snapshots, endpoints.status_lines, endpoints.pending_commands},
        std::move(overrides)});
  }

  // VRM pricing.
  auto ex = runtime::base_executor(co_await boost::asio::this_coro::executor);
  std::shared_ptr<vrm::VrmPricingService> vrm_service;
  {
    auto vrm_path = vrm::vrm_connection_path(data_dir);
    auto stored = vrm::load_vrm_connection(vrm_path);
    vrm::VrmResult<std::shared_ptr<vrm::VrmClient>> client = Err(vrm::VrmError::StorageFailed);
    auto trust = outside_trust(seams.outside);
    if (stored && trust)
      client = vrm::VrmClient::create(clock, seams.outside.vrm_api_base, std::move(*trust));
    if (!client) {
      LOG_WARN(kTarget, "VRM pricing is unavailable; using static session pricing",
               logging::text("error", vrm::to_string(client.error())));
    } else {
      vrm_service = std::make_shared<vrm::VrmPricingService>(std::move(vrm_path), std::move(*stored),
                                                             std::move(*client), clock, clock);
      (*rt)->vrm = vrm_service;
      runtime::spawn_detached(ex, vrm::run_vrm_refresh(vrm_service, clock));
    }
  }

  // Control block.
  (*rt)->started_without_control = gx_held_back;
  if (setup_required) {
    driver::set_driver_state(**rt, driver::DriverState::of(driver::DriverState::Kind::SetupRequired));
  } else if (recovery) {
    driver::set_driver_state(**rt, driver::DriverState::of(driver::DriverState::Kind::ConfigRecovery));
  }

  // Persistence subscriber.
  {
    auto events = endpoints.events.subscribe();
    auto store = persistence::DataStore::create((*rt)->config.persistence_path);
    // The subscriber saves what the driver holds now, also on a first start
    // (no file to load), where that is the configured values.
    logging::LogContext log{"persistence_subscriber", {}, {}, {}};
    persistence::store_driver_values(*store, driver::persisted_values(**rt), log);
    persistence::SubscriberSettings settings;
    settings.current_values = driver::current_values_source(handle);
    settings.stored_values = std::make_shared<persistence::StoredValues>();
    settings.stored_values->publish(*store);
    (*rt)->stored_values = settings.stored_values;
    runtime::spawn_detached(
        ex, persistence::run_persistence_subscriber(std::move(store), std::move(events), std::move(log),
                                                    clock, clock, std::move(settings)));
  }

  // Product metrics: without an upload address or client nothing is read or
  // written in this run.
  if (seams.outside.product_metrics_endpoint.empty()) {
    metrics->set_upload_address_configured(false);
    LOG_INFO(kTarget, "No product-metrics address in this build; usage reports are never sent");
  } else {
    auto transport = product_metrics_transport(seams.outside, clock);
    if (!transport) {
      LOG_WARN(kTarget, "Product diagnostics transport unavailable");
    } else {
      auto load = [metrics, data_dir] { metrics->load_state(data_dir); };
      co_await runtime::spawn_blocking(std::move(load));
      runtime::spawn_detached(ex,
                              product_metrics::run_product_metrics(clock, std::move(*transport), metrics));
    }
  }

  config::Config producer_config = (*rt)->config;
  rt->unlock();

  // GX-facing services.
  DriverHandles handles{endpoints.snapshots, endpoints.status_lines, endpoints.pending_commands};
  (void)co_await restart_gx_producers(services, nullptr, std::move(producer_config), handles);

  RuntimeContext ctx{std::move(recovery),
                     std::move(handle),
                     endpoints.snapshots,
                     endpoints.status_lines,
                     std::move(config_path),
                     setup_required,
                     config.web,
                     default_password,
                     kind != startup::ConfigLoadKind::DefaultsOnly,
                     std::nullopt,
                     std::move(endpoints),
                     std::move(services),
                     std::move(seams.outside)};
  ctx.product_metrics = std::move(metrics);
  if (kind == startup::ConfigLoadKind::DefaultsOnly) ctx.unsaved_defaults = std::move(config);
  ctx.vrm = std::move(vrm_service);
  co_return ctx;
}

}  // namespace corvane::app
