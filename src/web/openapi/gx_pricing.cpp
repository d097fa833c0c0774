// GX broker pairing and VRM pricing.
#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

namespace {

constexpr std::string_view kPairing = "gx_pairing";
constexpr std::string_view kPricing = "pricing";

BuiltOperation bare(std::string_view id, std::string_view summary, std::string_view tag,
                    std::initializer_list<unsigned> statuses) {
  Operation op(id);
  op.summary(summary).respond(statuses);
  return {op.json(), {tag}};
}

}  // namespace

// Both status reads carry an id of their own: `status` stays with GET
// /api/status, and client generators key their methods on unique ids.
BuiltOperation vrm_pricing_status() {
  return bare("vrm_pricing_status", "The VRM price connection.", kPricing, {200, 503});
}
BuiltOperation gx_pairing_status() {
  return bare("gx_pairing_status", "The pairing with the GX broker.", kPairing, {200, 503});
}
BuiltOperation gx_pair() {
  return bare("pair", "Pair with the GX broker.", kPairing, {200, 409, 422, 500, 502, 503});
}
BuiltOperation gx_forget() {
  return bare("forget", "Forget the pairing with the GX broker.", kPairing, {200, 409, 500, 503});
}

BuiltOperation vrm_connect() {
  Operation op("connect");
  op.summary("Connect to VRM for prices.").json_body(ref("ConnectBody")).respond({200, 400, 422, 502});
  return {op.json(), {kPricing}};
}

BuiltOperation vrm_disconnect() {
  Operation op("disconnect");
  op.summary("Disconnect from VRM.").json_body(any_schema()).respond({200, 500});
  return {op.json(), {kPricing}};
}

Json connect_body() {
  return object_schema({{"token", string_schema(), true}, {"portal_id", nullable(string_schema())}});
}

}  // namespace corvane::web::openapi
