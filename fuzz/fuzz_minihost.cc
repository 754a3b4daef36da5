// The bodies of the mini-host routes, each through the parser and decoder its handler calls:
// /upload (a transfer request, checked as that route checks it), /heartbeat (an alive report)
// and /process (a heartbeat request), chosen by the first byte.
#include <cmath>
#include <memory>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz/fuzz_util.h"
#include "src/http/upload.h"
#include "src/transport/wire_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 3);
  if (in.choice == 0) {
    auto up = http::DecodeUploadRequest(in.text, /*strict=*/false);
    if (!up.ok()) return 0;
    const auto& values = up->request.metricvalues();
    FUZZ_CHECK(up->code == http::kRetOk ? values.size() == up->total : values.empty());
    for (const auto& v : values) FUZZ_CHECK(!std::isnan(v.value()));
    return 0;
  }
  auto doc = http::ParseBody(in.text);
  if (!doc.ok()) return 0;
  orbis3::HeartbeatAliveRequest alive;
  orbis3::AgentHeartbeatRequest hb;
  google::protobuf::Message* msg = in.choice == 1 ? static_cast<google::protobuf::Message*>(&alive)
                                                  : static_cast<google::protobuf::Message*>(&hb);
  if (!transport::JsonValueToMessage(*doc, msg).ok()) return 0;
  // What decoded has a JSON form that decodes to the same message.
  auto text = transport::MessageToJson(*msg);
  FUZZ_CHECK(text.ok());
  std::unique_ptr<google::protobuf::Message> back(msg->New());
  FUZZ_CHECK(transport::JsonToMessage(*text, back.get()).ok());
  FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(*back, *msg));
  return 0;
}
