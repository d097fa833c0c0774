// The write side of the Easee adapter: the guard that decides whether a
// request of a write may still be sent, the vendor's receipts and the
// matching of command responses. The write itself is EaseeCharger's
// apply_write (adapter.hpp); every effect is confirmed from the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "charger_adapters/easee_cloud/http.hpp"
#include "charger_adapters/easee_cloud/state.hpp"
#include "ports/charger.hpp"

namespace corvane::charger_adapters::easee {

class EaseeWriteGuard final : public EaseeGuardCheck {
 public:
  bool is_resume = false;
  double budget_a = 0.0;
  ports::PreparedWrite permit;
  std::shared_ptr<EaseeShared> shared;
  std::uint64_t generation = 0;
  bool require_fresh = false;
  bool skip_connection_check = false;

  EaseeResult<void> check() const override;
};

// What an accepted request answers when its outcome comes later.
struct EaseeCommandReceipt {
  std::int64_t ticks = 0;
  std::uint16_t command_id = 0;
};

EaseeResult<std::optional<EaseeCommandReceipt>> parse_command_receipt(int status, const nlohmann::json& body,
                                                                      bool is_command,
                                                                      std::string_view charger_id);

enum class ResponseMatch { Accepted, Rejected, NotFound };

ResponseMatch find_command_response(const CommandResponses& responses, std::string_view charger_id,
                                    const EaseeCommandReceipt& receipt, std::uint64_t after_sequence,
                                    ports::UtcTime earliest);

}  // namespace corvane::charger_adapters::easee
