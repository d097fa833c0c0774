// Request bodies described by a record table of the configuration readers
// (config/io/record.hpp): the JSON object, or in its place an array giving
// the members in table order (the record reader's positional form). The
// request checks and refusals are those of read_json_body.
#pragma once

#include <utility>

#include "config/io/record.hpp"
#include "core/result.hpp"
#include "web/http/json_body.hpp"

namespace corvane::web::http {

template <class T>
Result<T, InputRejection> read_json_record(const Request& req, const config::RecordSpec<T>& spec) {
  auto doc = read_json_document(req);
  if (!doc) return Err(std::move(doc).error());
  config::DocReader reader(/*track_paths=*/true);
  reader.set_keep_entry_order(true);
  auto out = config::read_record(reader, doc.value(), spec);
  if (!out) return Err(shape_rejection(out.error()));
  return std::move(out).value();
}

}  // namespace corvane::web::http
