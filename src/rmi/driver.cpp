#include "rmi/driver.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/sliced_wait.hpp"
#include "json/sink.hpp"
#include "rmi/framing.hpp"

namespace korvane::rmi {

namespace {

using Clock = std::chrono::steady_clock;

RmiError structure(std::string message) { return RmiError::PacketStructure{std::move(message)}; }
RmiError send_failed(IoError e) { return RmiError::SendFailed{std::move(e)}; }
RmiError disconnected() { return RmiError::Disconnected{}; }

Clock::time_point deadline_after(Duration d) {
  if (d >= kUnboundedFrom) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

// A caller's seconds as a time-out: positive once rounded to nanoseconds.
std::optional<Duration> positive_timeout(double secs) {
  if (std::isnan(secs) || secs <= 0) return std::nullopt;
  auto d = duration_from_seconds(secs);
  if (!d || *d <= Duration::zero()) return std::nullopt;
  return *d;
}

// The request as its framed line: its JSON object, which must be an object
// with a name field, hold only finite numbers and pass the feature gates of
// the controller's version, compact and ended by CR LF.
RmiResult<std::string> request_line(const SendPacket& packet, std::uint16_t major_version,
                                    const std::vector<SoftwareOptions>& software_options) {
  auto object = packet.to_json_object();
  if (!object) return std::unexpected(std::move(object.error()));
  if (!object->is_object()) return std::unexpected(structure("Packet did not serialize to a JSON object"));
  bool named = false;
  for (std::string_view key : {"Communication", "Command", "Instruction"}) {
    if (const json::Value* v = object->find(key); v && v->is_string()) {
      named = true;
      break;
    }
  }
  if (!named) return std::unexpected(structure("Packet does not contain a valid name field"));
  // The gates take the version as a byte: a larger one has every feature.
  const auto gate_version = static_cast<std::uint8_t>(std::min<std::uint16_t>(major_version, 255));
  if (auto gate = check_feature_gates(*object, gate_version, software_options); !gate)
    return std::unexpected(RmiError(RmiError::FeatureGate{std::move(gate.error())}));
  if (log::enabled(log::LogLevel::Debug))
    log::debug(kDriverTarget, "Sending packet to runner: {}", json::to_indented(*object));
  return rmi_string_writer(std::move(*object));
}

}  // namespace

// ---- RmiDriverConfig ----

RmiResult<RmiDriverConfig> RmiDriverConfig::create(IpAddress address, std::uint8_t expected_major_version,
                                                   std::vector<SoftwareOptions> software_options,
                                                   std::uint8_t buffer_cnt, double timeout_secs) {
  if (buffer_cnt == 0) return std::unexpected(structure("buffer_cnt must be at least 1"));
  auto timeout = positive_timeout(timeout_secs);
  if (!timeout) return std::unexpected(structure("timeout_secs must be positive"));
  return RmiDriverConfig{address, expected_major_version, std::move(software_options), buffer_cnt, *timeout};
}

RmiResult<void> RmiDriverConfig::set_address(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  if (!parsed) return std::unexpected(structure(fmt::format("Invalid IP address: {}", kInvalidIpSyntax)));
  address = *parsed;
  return {};
}

RmiResult<void> RmiDriverConfig::set_timeout_secs(double secs) {
  auto t = positive_timeout(secs);
  if (!t) return std::unexpected(structure("Timeout must be positive"));
  timeout = *t;
  return {};
}

RmiResult<void> RmiDriverConfig::set_buffer_cnt(std::uint8_t n) {
  if (n == 0) return std::unexpected(structure("buffer_cnt must be at least 1"));
  buffer_cnt = n;
  return {};
}

// ---- RmiDriver ----

RmiDriver::~RmiDriver() {
  if (!connection_) return;
  RmiConnection connection = std::move(*connection_);
  connection_.reset();
  // Best effort: the runner writes the line if the connection takes it
  // within its grace time, and leaves in any case once `stop` is set.
  (void)queue_terminate(connection);
  std::move(connection.thread).join();
}

RmiResult<FrcConnectResponse> RmiDriver::handshake(HandshakeSocket& socket) const {
  socket.set_deadline(deadline_after(config_.timeout));
  if (auto r = socket.connect(config_.address, kHandshakePort); !r) return std::unexpected(send_failed(r.error()));
  if (auto r = socket.set_nodelay(); !r) return std::unexpected(send_failed(r.error()));

  auto line = rmi_string_writer(connect_json());
  if (!line) return std::unexpected(std::move(line.error()));
  // The reply gets its own time-out, counted from the request.
  socket.set_deadline(deadline_after(config_.timeout));
  if (auto r = socket.write_all(*line); !r) return std::unexpected(send_failed(r.error()));
  auto bytes = socket.read_line_bytes();
  if (!bytes) return std::unexpected(send_failed(bytes.error()));

  auto reply = rmi_string_reader(*bytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  log::debug(kDriverTarget, "Connect response: {}", reply->display());
  const auto* single = std::get_if<VariadicString::Single>(&reply->value);
  if (!single)
    return std::unexpected(structure("Expected single response from FRC_Connect, got: " + reply->debug()));

  auto response = FrcConnectResponse::deserialize(single->text);
  // A refusal keeps its error even without the fields of an acceptance.
  const auto error_id = response ? std::optional(response->error_id) : FrcConnectResponse::error_id_of(single->text);
  if (error_id && *error_id != 0) {
    RmiError error = RmiError::fanuc(*error_id);
    log::error(kDriverTarget, "RMI connect rejected by robot: {}",
               error.get_if<RmiError::FanucError>()->error.text());
    return std::unexpected(std::move(error));
  }
  if (!response) return std::unexpected(RmiError::from_json_error(response.error()));
  // The whole reported number counts: a major version of 263 is not 7.
  if (response->major_version < config_.expected_major_version) {
    log::error(kDriverTarget, "RMI version mismatch: robot v{}.{} < expected v{}", response->major_version,
               response->minor_version, config_.expected_major_version);
    return std::unexpected(RmiError(RmiError::InitializeFailed{
        fmt::format("Robot major version {} is lower than expected {}", response->major_version,
                    config_.expected_major_version)}));
  }
  return *response;
}

RmiResult<FrcConnectResponse> RmiDriver::connect(std::optional<ThreadConfig> thread_config, const Waiter& waiter) {
  const std::string address = config_.address.text();
  log::info(kDriverTarget, "Attempting to connect RmiDriver to {}", address);
  if (connection_) {
    if (connection_->thread.running().get()) {
      log::warn(kDriverTarget, "RmiDriver::connect called but already connected to {}", address);
      return std::unexpected(structure("Driver already started"));
    }
    // The connection has ended (lost, closed by the controller, or its
    // thread failed): its record goes, and this connect starts afresh.
    release_connection(waiter);
  }
  auto [sender, receiver] = channel<RunnerMessage>();

  // The handshake connection stays open until the session runs.
  HandshakeSocket socket(waiter, deadline_after(config_.timeout));
  auto response = handshake(socket);
  if (!response) return response;

  ThreadHandle owner = ThreadHandle::create();
  auto errored = start_runner(owner, config_.address, response->port_number, std::move(receiver),
                              config_.buffer_cnt, thread_config, waiter, config_.timeout);
  if (!errored) return std::unexpected(std::move(errored.error()));

  {
    std::lock_guard lock(submit_);
    sequence_ = 0;
  }
  connection_.emplace(RmiConnection{std::move(owner), std::move(sender), std::move(*errored),
                                    response->major_version, response->minor_version});
  log::info(kDriverTarget, "RmiDriver connected to {}", address);
  return response;
}

RmiResult<RmiHandleGeneric> RmiDriver::queue_terminate(RmiConnection& connection) {
  json::Value object = json::Value::object();
  object.add("Communication", json::Value::string("FRC_Disconnect"));
  auto line = rmi_string_writer(std::move(object));
  if (!line) return std::unexpected(std::move(line.error()));
  NewRequest request = new_request(FrcDisconnect::kWireName);
  auto sent = connection.sender.send(
      RunnerMessage{RunnerMessage::Kind::Terminate, std::move(*line), std::move(request.writer), true});
  // A closed queue means the runner has ended: the connection is lost.
  if (!sent) return std::unexpected(disconnected());
  return std::move(request.handle);
}

void RmiDriver::release_connection(const Waiter& waiter) {
  RmiConnection connection = std::move(*connection_);
  connection_.reset();
  join_thread(connection.thread, waiter);
}

RmiResult<RmiHandleGeneric> RmiDriver::disconnect(const Waiter& waiter) {
  if (!connection_) return std::unexpected(disconnected());
  const std::string address = config_.address.text();
  log::info(kDriverTarget, "RmiDriver disconnecting from {}", address);
  // A lost connection takes no disconnect line: it is released and reported
  // as no connection at all, and the driver is ready for a new connect.
  RmiResult<RmiHandleGeneric> handle = std::unexpected(disconnected());
  if (connection_->thread.running().get()) handle = queue_terminate(*connection_);
  release_connection(waiter);
  if (handle) log::info(kDriverTarget, "RmiDriver disconnected from {}", address);
  return handle;
}

bool RmiDriver::is_connected() const {
  if (!connection_) return false;
  if (connection_->thread.running().get()) return true;
  log::error(kDriverTarget, "RMI runner thread is dead, connection to {} lost", config_.address.text());
  return false;
}

bool RmiDriver::has_connection_errored() const { return connection_ && connection_->errored.get(); }

std::optional<std::pair<std::uint16_t, std::uint16_t>> RmiDriver::version() const {
  if (!connection_) return std::nullopt;
  return std::pair{connection_->major_version, connection_->minor_version};
}

RmiResult<RmiHandleGeneric> RmiDriver::send_full_reset(const Waiter& waiter) {
  auto reset = send_generic(SendPacket(Command(FrcReset{})));
  if (!reset) return reset;
  (void)RmiHandle<FrcResetResponse>(*reset).wait_with(kNoLimit, waiter);
  auto abort = send_generic(SendPacket(Command(FrcAbort{})));
  if (!abort) return abort;
  (void)RmiHandle<FrcAbortResponse>(*abort).wait_with(kNoLimit, waiter);
  return send_generic(SendPacket(Command(FrcReset{})));
}

RmiResult<RmiHandleGeneric> RmiDriver::send_generic(SendPacket packet) {
  // A dead runner is logged by is_connected; no connection at all is not.
  if (!is_connected()) return std::unexpected(disconnected());
  RmiConnection& connection = *connection_;

  NewRequest request = new_request(packet.packet_name());
  {
    // The id is taken and the request queued in one step, so the controller
    // sees the ids without gap and in order whichever threads send; a packet
    // refused on the way gives its id back.
    std::lock_guard lock(submit_);
    const std::uint32_t previous = sequence_;
    if (std::holds_alternative<Instruction>(packet.value)) {
      sequence_ = next_sequence_id(previous);
      packet.set_sequence_id(sequence_);
    }
    auto line = request_line(packet, connection.major_version, config_.software_options);
    if (!line) {
      sequence_ = previous;
      return std::unexpected(std::move(line.error()));
    }
    const bool instruction = std::holds_alternative<Instruction>(packet.value);
    auto sent = connection.sender.send(RunnerMessage{RunnerMessage::Kind::Send, std::move(*line),
                                                     std::move(request.writer), false, instruction,
                                                     instruction ? sequence_ : 0});
    if (!sent) {
      // The runner ended after the check above: the connection is lost.
      sequence_ = previous;
      return std::unexpected(disconnected());
    }
    // A controller numbers the instructions of each initialisation from 1.
    // The lock keeps every instruction numbered from here queued behind the
    // FRC_Initialize line, and the runner never writes an instruction ahead
    // of a command that came before it.
    if (std::holds_alternative<Command>(packet.value) && packet.packet_name() == FrcInitialize::kWireName)
      sequence_ = 0;
  }
  // The request is queued: a failed wake must not make the caller send it
  // again (a second motion). The runner also looks at its queue on its own
  // poll time-out.
  if (auto woken = connection.thread.wake(); !woken)
    log::error(kDriverTarget, "Failed to wake the RMI runner: {}", woken.error().text());
  return std::move(request.handle);
}

}  // namespace korvane::rmi
