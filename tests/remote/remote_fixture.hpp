// An application state over a temporary data directory served by a real HTTP server on
// loopback, with its relay registry, and helpers for JSON calls and the relay settings file.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "api/http/serve.hpp"
#include "api/state.hpp"
#include "bridge_entries/bridge_config/bridge_config.hpp"
#include "bridge_entries/registry.hpp"
#include "core/json.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

namespace remote_tests {

using core::json::Json;
namespace fs = std::filesystem;

class RemoteTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string url(const std::string& path) const;
  // One request; a body is sent as JSON (with its Content-Type) unless `raw` says otherwise.
  test_client::Reply call(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
                          std::vector<std::string> headers = {});
  // The answer's body parsed (null when it is not JSON).
  static Json json_of(const test_client::Reply& r);
  // The keys of an object, in order.
  static std::vector<std::string> keys(const Json& v);

  void write_config(const Json& cfg);
  Json read_config() const;
  // Shares as the relay reported them.
  void set_shares(std::vector<Json> shares) { reg_->shares.set(std::move(shares)); }
  // A writer queue standing for an open relay session; its frames can be read back.
  std::shared_ptr<bridge_entries::FrameQueue> connect_session();
  std::vector<Json> sent_frames();

  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::shared_ptr<bridge_entries::BridgeRegistry> reg_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread server_thread_;
  std::shared_ptr<bridge_entries::FrameQueue> session_;
};

}  // namespace remote_tests
