#include "web/tls/client_answers.hpp"

#include <mutex>
#include <unordered_map>

namespace corvane::web::tls {

struct ClientAnswers::State {
  explicit State(std::size_t s) : share(s) {}
  const std::size_t share;
  mutable std::mutex mu;
  // A client's room while a holder keeps it; the entry goes with the room.
  std::unordered_map<std::string, std::weak_ptr<runtime::Budget>> rooms;
};

ClientAnswers::ClientAnswers(std::size_t share) : st_(std::make_shared<State>(share)) {}

ClientAnswers::~ClientAnswers() = default;

std::shared_ptr<runtime::Budget> ClientAnswers::of(const std::string& client) {
  {
    std::lock_guard lk(st_->mu);
    if (auto it = st_->rooms.find(client); it != st_->rooms.end()) {
      if (auto room = it->second.lock()) return room;
    }
  }
  // The room's last holder takes its entry away, unless a new room of the
  // same client has taken its place meanwhile. Made without the lock, which
  // its end takes (and so let go after the lock is).
  auto forget = [weak = std::weak_ptr<State>(st_), client](runtime::Budget* room) {
    if (auto st = weak.lock()) {
      std::lock_guard lk(st->mu);
      if (auto it = st->rooms.find(client); it != st->rooms.end() && it->second.expired()) st->rooms.erase(it);
    }
    delete room;
  };
  std::shared_ptr<runtime::Budget> made(new runtime::Budget(st_->share), std::move(forget));
  std::lock_guard lk(st_->mu);
  auto& entry = st_->rooms[client];
  if (auto room = entry.lock()) return room;  // made by another holder meanwhile
  entry = made;
  return made;
}

std::size_t ClientAnswers::clients() const {
  std::lock_guard lk(st_->mu);
  return st_->rooms.size();
}

}  // namespace corvane::web::tls
