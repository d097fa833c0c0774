// The service itself (run_main) with the outside addresses and keys taken
// from the command line instead of the production record, so black-box tests
// reach local release, metrics and VRM simulators and use a test signing key.
//
//   corvane_service_harness [--release-signing-key PEM-FILE]
//       [--release-feed-base URL] [--github-web-host HOST]
//       [--github-api-base URL] [--legacy-default-repository PATH]
//       [--extra-ca-file FILE] [--product-metrics-endpoint URL]
//       [--vrm-api-base URL] [--release-download-stall-seconds N]
//       [--release-download-min-bytes N]
//       -- <service arguments>
//
// Flags not given keep their production value. A restart of the service
// re-executes this program with the same command line.

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/outside_endpoints.hpp"
#include "main/process.hpp"
#include "main/run_main.hpp"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "corvane_service_harness: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  app::prepare_process();

  core::OutsideEndpoints outside = core::OutsideEndpoints::production();
  std::map<std::string, std::string*> texts{
      {"--release-feed-base", &outside.release_feed_base},
      {"--github-web-host", &outside.github_web_host},
      {"--github-api-base", &outside.github_api_base},
      {"--legacy-default-repository", &outside.legacy_default_repository},
      {"--product-metrics-endpoint", &outside.product_metrics_endpoint},
      {"--vrm-api-base", &outside.vrm_api_base},
  };

  int i = 1;
  for (; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (auto it = texts.find(flag); it != texts.end()) {
      *it->second = value;
    } else if (flag == "--release-download-stall-seconds") {
      outside.release_download_stall = std::chrono::seconds(std::stoi(value));
    } else if (flag == "--release-download-min-bytes") {
      outside.release_download_min_bytes = std::stoull(value);
    } else if (flag == "--extra-ca-file") {
      outside.extra_ca_file = value;
    } else if (flag == "--release-signing-key") {
      std::ifstream in(value, std::ios::binary);
      std::stringstream pem;
      pem << in.rdbuf();
      if (!in) return usage("cannot read " + value);
      outside.release_signing_key_pem = pem.str();
    } else {
      return usage("unknown flag " + flag);
    }
  }

  std::vector<std::string> args(argv + i, argv + argc);
  return app::run_process(std::move(args), std::move(outside));
}
