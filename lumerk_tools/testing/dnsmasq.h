// A real DNS server for tests: dnsmasq as a child process on 127.0.0.1 with
// only the records it is given and no upstream, so every other name under
// .test and the reverse zones is answered locally ("no such name"). It logs
// every query it receives; tests count them. Killed with the object.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumerk_tools/resolver.h"

namespace lumerk::testing {

class Dnsmasq {
 public:
  // `records` are dnsmasq options ("--txt-record=a.test,text",
  // "--host-record=h.test,10.0.0.1", "--ptr-record=...").
  explicit Dnsmasq(std::vector<std::string> records);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool running() const { return pid_ > 0; }
  // Everything the server has written so far.
  std::string log() const;
  // Points a resolver at this server.
  ResolverConfig config() const;
  uint16_t port() const { return port_; }

  // Stops the server and starts it again on the same port with other
  // records; false when it does not come up again.
  bool restart(std::vector<std::string> records);

  // How many queries of `type` ("TXT", "A", "AAAA", "PTR") for `name` the
  // server has received, counting every query sent before this call: the
  // count is taken once the server has logged a query of this call's own.
  std::size_t query_count(std::string_view type, std::string_view name);

  struct Output;

 private:
  bool launch(const std::vector<std::string>& records);
  void stop();

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int fences_ = 0;
  std::shared_ptr<Output> output_;
  std::thread reader_;
};

}  // namespace lumerk::testing
