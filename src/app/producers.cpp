/*
 * Switches the GX-facing side between the Modbus EVCS server and the MQTT/VREG transport, which
 * run as spawned tasks kept in a record behind producer_lock. restart_gx_producers fits a copy of
 * the configuration to the Control Panel plan, picks the kind, empties the service slot, aborts
 * and joins the old tasks, and then starts the new ones through start_upstream_services. The
 * resulting handle, which tells the producer's identity and whether its task has finished, goes
 * into the slot. stop_gx_producers takes the same path down and sets a flag that holds back later
 * restarts.
 */
#include "app/producers.hpp"

#include <atomic>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "vehicle/observer.hpp"
#include "victron_mqtt/producer.hpp"
#include "victron_mqtt/vreg_values.hpp"

namespace corvane::app {

namespace {

constexpr const char* kBackendTarget = "corvane::runtime_services::backend";
constexpr std::uint32_t kFirmware = victron_mqtt::kFirmware;
constexpr std::uint32_t kManagedFirmware = victron_mqtt::kManagedFirmware;

// Sets `flag` when the task's frame goes, however it ends.
struct FinishMark {
  std::shared_ptr<std::atomic<bool>> flag;
  ~FinishMark() { flag->store(true); }
};

boost::asio::awaitable<void> marked(std::shared_ptr<std::atomic<bool>> flag,
                                    boost::asio::awaitable<void> body) {
  // The mark lives in this frame, so the flag is set on a normal end, on an exception and when an
  // abort destroys the frame.
  FinishMark mark{std::move(flag)};
  co_await std::move(body);
}

// The identity of the MQTT/VREG producer, from the VREG encoders.
class UpstreamProducerState final : public ProducerIdentitySource {
 public:
  UpstreamProducerState(config::VictronMqttConfig settings,
                        runtime::watch::Receiver<driver::DriverSnapshot> rx)
      : settings_(std::move(settings)), rx_(std::move(rx)) {}

  // Encodes from the latest snapshot at each call. The answer is all or nothing: a missing value,
  // a product id that is not 2 bytes or a firmware that is not 4 bytes gives none instead of a
  // partial identity.
  std::optional<ProducerIdentity> identity() const override {
    if (settings_.device_id.empty() || settings_.management_ip.empty()) return std::nullopt;
    auto snapshot = rx_.borrow();
    if (!snapshot) return std::nullopt;
    auto value = [&](std::uint16_t id) -> std::optional<std::string> {
      std::optional<std::string> encoded;
      // Only the firmware of a managed panel whose services are not held back is built here, with
      // kManagedFirmware. With services held back, every id goes through encode_vreg_reply, the
      // firmware included.
      if (id == 0x0102 && settings_.control_panel_managed && !settings_.gx_services_held_back) {
        // The length 2 is needed, as a string made from the literal alone would end at its first
        // zero byte. These two bytes are the prefix that the check below requires and strips.
        encoded = std::string("\0\0", 2) + le32(kManagedFirmware);
      } else if (settings_.gx_services_held_back) {
        auto reply = victron_mqtt::encode_vreg_reply(settings_, id, *snapshot, *ports::SystemClock::shared());
        if (reply) encoded = std::move(*reply);
      } else {
        encoded = victron_mqtt::encode_vreg_value(settings_, *snapshot, kFirmware, id);
      }
      // The first two bytes must be zero and the rest is the value: 00 00 34 12 gives 34 12.
      // Exactly two bytes give an empty value, which is accepted for serial and name.
      if (!encoded || encoded->size() < 2 || (*encoded)[0] != 0 || (*encoded)[1] != 0) return std::nullopt;
      return encoded->substr(2);
    };
    auto product = value(0x0100);
    if (!product || product->size() != 2) return std::nullopt;
    auto firmware = value(0x0102);
    if (!firmware || firmware->size() != 4) return std::nullopt;
    auto serial = value(0x010A);
    if (!serial) return std::nullopt;
    auto name = value(0x010C);
    if (!name) return std::nullopt;
    // The step through unsigned char matters where char is signed: 0xC0 would otherwise widen to
    // 0xFFFFFFC0 and spoil the higher bytes.
    auto byte = [](const std::string& s, std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]));
    };
    ProducerIdentity id;
    // The low byte comes first, so 34 12 gives 0x1234.
    id.product_id = static_cast<std::uint16_t>(byte(*product, 0) | (byte(*product, 1) << 8));
    id.firmware = byte(*firmware, 0) | (byte(*firmware, 1) << 8) | (byte(*firmware, 2) << 16) |
                  (byte(*firmware, 3) << 24);
    id.serial = utf8_lossy(*serial);
    id.name = utf8_lossy(*name);
    return id;
  }

 private:
  // Low byte first, to match how identity() puts the firmware together: 0x01020304 becomes 04 03
  // 02 01.
  static std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  }

  config::VictronMqttConfig settings_;
  runtime::watch::Receiver<driver::DriverSnapshot> rx_;
};

}  // namespace

// Lets go of the handles without abort or join. Whoever wants the tasks ended has to do that
// first, as stop_gx_producers does.
ProducerTasks::~ProducerTasks() {
  if (producer) producer->detach();
  if (vehicle_observer) vehicle_observer->detach();
}

// restart_gx_producers casts the answer to ProducerKind, so 0, 1 and 2 have to match that enum.
// kBothProducersEnabled has to be sorted out before the cast.
std::uint8_t check_exclusive_producers(bool modbus_enabled, bool mqtt_enabled) {
  if (modbus_enabled && mqtt_enabled) {
    LOG_ERROR(kRuntimeServicesTarget,
              "Refusing to start mutually exclusive Modbus EVCS and MQTT/VREG producers");
    return kBothProducersEnabled;
  }
  if (modbus_enabled) return 1;
  if (mqtt_enabled) return 2;
  return 0;
}

namespace {

// The identity of the running EVCS server, read through its register map.
class EvcsIdentitySource final : public ProducerIdentitySource {
 public:
  explicit EvcsIdentitySource(modbus_server::EvcsServiceContext ctx) : ctx_(std::move(ctx)) {}
  std::optional<ProducerIdentity> identity() const override {
    auto id = modbus_server::modbus_identity_reader(ctx_);
    if (!id) return std::nullopt;
    return ProducerIdentity{id->serial, id->name, id->firmware, id->product_id};
  }

 private:
  modbus_server::EvcsServiceContext ctx_;
};

}  // namespace

VehicleSender vehicle_snapshot_sender_new() {
  return std::make_shared<vehicle::VehicleFeed>();
}

RuntimeServicesHandle make_runtime_services(bool register_in_gx_device_list, bool gx_services_held_back) {
  auto h = std::make_shared<RuntimeServices>();
  h->register_in_gx_device_list = register_in_gx_device_list;
  h->gx_services_held_back = gx_services_held_back;
  return h;
}

void set_service_slot(const RuntimeServices& services, std::shared_ptr<const ProducerHandle> producer) {
  // The slot belongs to the plan, so without a plan nothing happens. A null producer empties the
  // slot.
  if (services.control_panel_plan) services.control_panel_plan->service_slot->set(std::move(producer));
}

// Needs `tasks` under producer_lock, with the old tasks already ended. Answers null if no producer
// was started, which is the case for neither kind and for Modbus without listeners.
boost::asio::awaitable<std::shared_ptr<const ProducerHandle>> start_upstream_services(
    ProducerTasks& tasks, ProducerKind kind, const config::Config& config, const DriverHandles& driver,
    VehicleSender vehicle, std::optional<modbus_server::ModbusListeners> listeners, bool on_gx) {
  auto ex = runtime::base_executor(co_await boost::asio::this_coro::executor);
  auto clock = ports::SystemClock::shared();
  // Replaces what an earlier observer published. Only MQTT/VREG with its services running goes on
  // to Unavailable, until its own observer publishes something.
  vehicle->publish(vehicle::VehicleSnapshot{});
  if (kind == ProducerKind::MqttVreg && !config.victron_mqtt.gx_services_held_back) {
    vehicle->publish(
        vehicle::VehicleSnapshot{vehicle::VehicleStatus::Unavailable, std::nullopt, std::nullopt});
    auto observer = runtime::spawn(
        ex, vehicle::run_vehicle_observer(config.victron_mqtt, driver.snapshots, vehicle, clock, clock));
    if (tasks.vehicle_observer) tasks.vehicle_observer->detach();
    tasks.vehicle_observer.emplace(std::move(observer));
  }

  std::shared_ptr<const ProducerIdentitySource> source;
  std::optional<runtime::JoinHandle<void>> task;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  if (kind == ProducerKind::ModbusEvcs && listeners) {
    // One context for the server and its identity query, so the query sees
    // the server's pending writes.
    auto ctx = modbus_server::make_evcs_service_context(
        config.modbus_server, driver::CommandSender::pending_list(driver.commands), driver.snapshots);
    source = std::make_shared<EvcsIdentitySource>(ctx);
    modbus_server::EvcsServerPorts ports;
    ports.gx_addresses = modbus_server::gx_addresses(config, on_gx);
    // `source` was built from a copy of the context, so the original can be moved into the server.
    auto serve = modbus_server::run_modbus_evcs_server(std::move(*listeners), config.modbus_server,
                                                       std::move(ctx), std::move(ports));
    task.emplace(runtime::spawn(ex, marked(finished, std::move(serve))));
  } else if (kind == ProducerKind::MqttVreg) {
    source = std::make_shared<UpstreamProducerState>(config.victron_mqtt, driver.snapshots);
    auto transport = victron_mqtt::run_vreg_transport(
        config, driver::CommandSender::pending_list(driver.commands), driver.snapshots, clock, clock);
    task.emplace(runtime::spawn(ex, marked(finished, std::move(transport))));
  }
  if (tasks.producer) tasks.producer->detach();
  tasks.producer.reset();
  if (!task) co_return nullptr;
  tasks.producer.emplace(std::move(*task));
  auto handle = std::make_shared<ProducerHandle>();
  handle->source = std::move(source);
  // The lambda shares the flag, so it can be asked after the task's frame is gone.
  handle->finished = [finished] { return finished->load(); };
  co_return handle;
}

// `previous` is a plain pointer that is used after suspensions, so it has to stay valid until the
// call completes. False means that no new producer was started: before the lock is taken the old
// one is left running, after a failed bind it has already been stopped.
boost::asio::awaitable<bool> restart_gx_producers(RuntimeServicesHandle services,
                                                  const config::Config* previous, config::Config next,
                                                  DriverHandles driver) {
  const auto& plan = services->control_panel_plan;
  const bool managed = services->managed_plan();
  // While services are held back, only a managed plan for MQTT/VREG goes on. Any other case
  // answers true with nothing changed.
  if (services->gx_services_held_back && !(managed && !plan->modbus_identity)) co_return true;

  config::Config copy = std::move(next);
  if (managed) {
    // The plan's address goes into the copy, so that listener, registration and identity work from
    // the same value.
    if (plan->modbus_identity) {
      copy.modbus_server.control_panel_address = plan->address;
    } else {
      copy.victron_mqtt.control_panel_managed = true;
      copy.victron_mqtt.gx_services_held_back = services->gx_services_held_back;
      copy.victron_mqtt.management_ip = dotted(plan->address);
    }
  }
  const auto kind_code = check_exclusive_producers(copy.modbus_server.enabled, copy.victron_mqtt.enabled);
  if (kind_code == kBothProducersEnabled) co_return false;
  const auto kind = static_cast<ProducerKind>(kind_code);
  if (managed && !plan->matches_backend(copy)) {
    LOG_ERROR(
        kRuntimeServicesTarget,
        "Managed GX Control Panel requires its original local backend and identity; disable it and restart "
        "before changing backends");
    co_return false;
  }
  // For MQTT/VREG the old Modbus entry has to be gone first. This runs before the lock, so a
  // refusal leaves the current producer and its slot as they are.
  if (kind == ProducerKind::MqttVreg) {
    const bool registered = co_await register_gx_modbus_device(*services, previous, copy, kind);
    if (!registered) co_return false;
  }

  // Held until the return, so another restart or a stop cannot touch the tasks in between.
  auto tasks = co_await services->producer_lock.lock();
  // Emptied before the abort, so the slot does not offer a producer that is about to end.
  set_service_slot(*services, nullptr);
  if (auto observer = std::exchange(tasks->vehicle_observer, std::nullopt)) {
    observer->abort();
    (void)co_await observer->join();
  }
  // The exchange clears the field before the wait. The join matters as the old server has to be
  // finished before the bind below, which may ask for the same port.
  if (auto producer = std::exchange(tasks->producer, std::nullopt)) {
    producer->abort();
    auto joined = co_await producer->join();
    // Only a task that failed is worth a warning; other join errors are expected after the abort.
    if (!joined && joined.error().kind == runtime::JoinError::Kind::Failed) {
      LOG_WARN(kBackendTarget, "Victron upstream producer task join failed",
               logging::text("error", joined.error().message));
    }
  }

  std::optional<modbus_server::ModbusListeners> listeners;
  if (kind == ProducerKind::ModbusEvcs) {
    auto bound =
        co_await modbus_server::bind_modbus_listeners(copy.modbus_server.host, copy.modbus_server.port);
    if (!bound) {
      LOG_ERROR(kBackendTarget, "Cannot bind Modbus TCP server; GX registration unchanged",
                logging::text("error", bound.error()));
      co_return false;
    }
    listeners.emplace(std::move(*bound));
    if (copy.modbus_server.host == "127.0.0.1" && copy.modbus_server.control_panel_address) {
      auto second =
          modbus_server::bind_control_panel_listener(*listeners, *copy.modbus_server.control_panel_address);
      if (!second) {
        LOG_WARN("corvane::modbus_server::server",
                 "Control Panel Modbus address unavailable; retaining localhost registration",
                 logging::text("error", second.error()),
                 logging::display("address", dotted(*copy.modbus_server.control_panel_address)));
        copy.modbus_server.control_panel_address.reset();
      }
    }
  }
  // Modbus is registered only once its port is bound. With neither producer enabled this call
  // removes the entry. The answer can be ignored, as it is false for MQTT/VREG alone.
  if (kind != ProducerKind::MqttVreg) {
    (void)co_await register_gx_modbus_device(*services, previous, copy, kind);
  }
  auto producer = co_await start_upstream_services(*tasks, kind, copy, driver, services->vehicle,
                                                   std::move(listeners), services->on_gx);
  set_service_slot(*services, std::move(producer));
  co_return true;
}

boost::asio::awaitable<void> stop_gx_producers(RuntimeServicesHandle services) {
  auto tasks = co_await services->producer_lock.lock();
  // A later restart_gx_producers finds this flag and does nothing, except for a managed MQTT/VREG
  // plan, which it starts in the held-back form.
  services->gx_services_held_back = true;
  set_service_slot(*services, nullptr);
  // Clears the vehicle data, which no observer will refresh after this.
  services->vehicle->publish(vehicle::VehicleSnapshot{});
  if (auto observer = std::exchange(tasks->vehicle_observer, std::nullopt)) {
    observer->abort();
    (void)co_await observer->join();
  }
  if (auto producer = std::exchange(tasks->producer, std::nullopt)) {
    producer->abort();
    (void)co_await producer->join();
  }
}

}  // namespace corvane::app
