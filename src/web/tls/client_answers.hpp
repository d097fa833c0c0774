// The room that one client's answers hold between them, whichever of its
// connections carry them: among the answers being made and those made and
// not yet sent (kUnsentAnswers, which every connection shares), each client
// has a share of its own (kUnsentPerClient), so that one client that asks
// for much and reads nothing of it, on however many connections, leaves the
// rest of the room to the others. Who the client of a request is, the
// application says when it admits the request (http::Admission::client: the
// service takes a signed-in session, else the client's address); by
// default it is the connection's client address. A client's share is kept
// for as long as an answer of its holds room, and goes with the last.
// Thread-safe: the connections of every connection thread share one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "runtime/budget.hpp"

namespace corvane::web::tls {

class ClientAnswers {
 public:
  explicit ClientAnswers(std::size_t share);
  ~ClientAnswers();
  ClientAnswers(const ClientAnswers&) = delete;
  ClientAnswers& operator=(const ClientAnswers&) = delete;

  // The room of `client`'s answers, made when none of its answers holds
  // any: the same for every holder while one holds it.
  std::shared_ptr<runtime::Budget> of(const std::string& client);

  // Clients whose room is held now.
  std::size_t clients() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace corvane::web::tls
