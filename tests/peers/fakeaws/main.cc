// fakeaws for manual runs: fakeaws-peer PATH NAME=VALUE... serves one SSM page under PATH for
// the keys AKIDFAKE / fake/secret/key in us-east-1, and prints its URL.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fakeaws/fakeaws.h"

int main(int argc, char** argv) {
  qz::peers::FakeAws aws;
  if (!aws.Start()) return 1;
  if (argc >= 2) {
    qz::peers::SsmPage page;
    for (int i = 2; i < argc; ++i) {
      std::string kv = argv[i];
      auto eq = kv.find('=');
      if (eq != std::string::npos) page.params.emplace_back(std::string(argv[1]) + kv.substr(0, eq), kv.substr(eq + 1));
    }
    aws.SetSsmPages(argv[1], {page});
  }
  std::printf("%s\n", aws.url().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
