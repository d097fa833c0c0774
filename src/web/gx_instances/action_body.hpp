// Reading an InstanceAction from the body of POST /api/gx/chargers: a JSON
// object tagged by its member "action" with the variant's fields beside it.
#pragma once

#include "config/io/doc_value.hpp"
#include "config/io/read_error.hpp"
#include "core/result.hpp"
#include "gx_instances/instance_action.hpp"
#include "web/http/json_body.hpp"
#include "web/http/message.hpp"

namespace corvane::web::gx_instances {

// The decoding rules on a parsed body: an object only (arrays too are
// refused); "action" exactly once, one of the six lower-case names; for
// every action but list each field of the variant exactly once and a string,
// and no other member. Uninstall is never read from a body.
config::ReadResult<corvane::gx_instances::InstanceAction> decode_instance_action(
    const config::DocValue& body);

// The whole request: 415 without a JSON content type, 413 over the body
// limit, 400 for text that is not one JSON value, 422 for a decoding rule.
Result<corvane::gx_instances::InstanceAction, http::InputRejection> read_instance_action(
    const http::Request& req);

}  // namespace corvane::web::gx_instances
