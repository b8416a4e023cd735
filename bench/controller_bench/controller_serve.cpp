// Serves the controller on 127.0.0.1 with N fake proxies (argument 1,
// default 5000), prints the bound address and runs until stdin closes.
#include "engine/hub/route/server.h"
#include "engine/hub/route/test_client.h"
#include "engine/hub/route/test_source.h"

#include <iostream>

int main(int argc, char** argv) {
  using namespace bk::hub::route;
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  auto src = std::make_shared<testing::FakeSource>();
  for (int i = 0; i < n; ++i) {
    auto name = "proxy-" + std::to_string(i);
    auto p = std::make_shared<testing::FakeProxy>(name);
    p->json = "\"udp\":true,\"history\":[],\"alive\":true";
    src->proxies[name] = p;
  }
  SetSource(src);
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  testing::RunAwait(ReCreateServerAndWait(cfg));
  std::cout << ServerAddress("plain") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  testing::RunAwait(CloseServers());
  return 0;
}
