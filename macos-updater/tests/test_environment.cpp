// What main does for the program before any request: libcurl's global set-up,
// once. Tests also start with no proxy in the environment, so that they reach
// their own local servers unless a test sets a proxy itself.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "test_server.hpp"

namespace {

class httpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    zunor::testing::clearProxyEnvironment();
  }
  void TearDown() override { curl_global_cleanup(); }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new httpEnvironment);

}  // namespace
