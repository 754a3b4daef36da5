// The name-node record read from the name service: the parser every fetched child goes through.
// A record it accepts is one the agent may dial: a port in 1-65535 and a literal address.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "src/transport/name_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  auto nnc = transport::parseNameNode(std::string(fuzz::AsText(data, size)));
  if (!nnc.ok()) return 0;
  FUZZ_CHECK(nnc->IsInitialized());
  FUZZ_CHECK(nnc->port() >= 1 && nnc->port() <= 65535);
  in6_addr scratch;
  FUZZ_CHECK(inet_pton(AF_INET, nnc->ip().c_str(), &scratch) == 1 ||
             inet_pton(AF_INET6, nnc->ip().c_str(), &scratch) == 1);
  // The accepted record survives its own wire form.
  orbis3::NameNodeContent back;
  FUZZ_CHECK(back.ParseFromString(nnc->SerializeAsString()));
  FUZZ_CHECK(back.ip() == nnc->ip() && back.port() == nnc->port());
  return 0;
}
