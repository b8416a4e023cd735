// bk-driver: starts the core the way the app does and talks to it.
//   bk-driver --core PATH [--tcp] [--home DIR]
// It initialises the core, then reads "method [json-data]" lines from
// standard input and prints each answer and push.
#include "tests/support/driver/app_driver.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Flushed at once so that the output appears in step with the prompt, even through a pipe.
void print(const bk::testing::CoreFrame& f) {
  std::cout << f.header.dump() << "\n" << f.body << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  bk::testing::AppDriver::Options o;
  std::string home;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--core" && i + 1 < argc) {
      o.corePath = argv[++i];
    } else if (a == "--tcp") {
      o.tcp = true;
    } else if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bk-driver --core PATH [--tcp] [--home DIR]\n");
      return 2;
    }
  }
  if (o.corePath.empty()) {
    std::fprintf(stderr, "bk-driver: --core is required\n");
    return 2;
  }
  // Without --home the directory lies under HOME, or under /tmp if that is unset.
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    home = std::string(h ? h : "/tmp") + "/.local/share/app.brivelkovrin/core";
  }
  std::string mk = "mkdir -p '" + home + "'";
  if (std::system(mk.c_str()) != 0) {
    std::fprintf(stderr, "bk-driver: cannot create %s\n", home.c_str());
    return 1;
  }
  o.env.push_back("SAFE_PATHS=" + home);

  bk::testing::AppDriver d;
  if (auto err = d.start(o)) {
    std::fprintf(stderr, "bk-driver: %s\n", err->c_str());
    return 1;
  }
  std::cout << "core linked over " << d.address() << "\n";
  // Asks for the state before and after initialising, so the output shows the change. The
  // initZelta data is dumped first and so travels as a string holding JSON, not as a nested
  // object.
  for (auto [method, data] : {std::pair<std::string, nlohmann::json>{"getIsInit", nullptr},
                              {"initZelta", nlohmann::json({{"home-dir", home}, {"version", 1}}).dump()},
                              {"getIsInit", nullptr}}) {
    std::cout << "> " << method << "\n";
    auto f = d.call(method, data, std::chrono::seconds(10));
    if (!f) {
      // The core's standard error goes to a file, so it is printed here, where it may explain the
      // missing answer.
      std::fprintf(stderr, "bk-driver: no answer to %s\n%s", method.c_str(), d.coreStderr().c_str());
      return 1;
    }
    print(*f);
  }
  // When standard input is not a terminal the program stops after the three calls, and the
  // driver's destructor kills the core.
  if (!isatty(STDIN_FILENO)) return 0;
  std::cout << "type: method [json-data]   (ctrl-d ends)\n";
  std::string line;
  // The comma expression prints the prompt before each read; the loop ends at end of input.
  while (std::cout << "> " << std::flush, std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto sp = line.find(' ');
    std::string method = line.substr(0, sp);
    nlohmann::json data = nullptr;
    if (sp != std::string::npos) {
      data = nlohmann::json::parse(line.substr(sp + 1), nullptr, false);
      // Text that is not valid JSON is sent as a plain string, so a word needs no quotes.
      if (data.is_discarded()) data = line.substr(sp + 1);
    }
    auto f = d.call(method, data, std::chrono::seconds(30));
    if (f) {
      print(*f);
    } else {
      std::cout << "(no answer)\n";
    }
    while (auto p = d.read(std::chrono::milliseconds(0))) print(*p);
  }
  // Closing the link first gives the core the chance to end by itself. If it is still running
  // after 5 seconds, the destructor kills it.
  d.closeLink();
  d.waitExit(std::chrono::seconds(5));
  return 0;
}
