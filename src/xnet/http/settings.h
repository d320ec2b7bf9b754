// The process-wide network settings every HTTP request of the agent follows:
// proxy choice, certificate checks, trusted roots and transport time-outs.
// Set once at start-up (normally by tw::xnet::NetSetup); requests read a
// snapshot, so changing them later affects only requests started later.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "xnet/proxy/dialer.h"

namespace tw::xnet {

struct NetSettings {
  enum class ProxyMode {
    kNone,         // every request goes direct
    kFixed,        // `proxy_url`, except hosts beginning with "169.254."
    kEnvironment,  // HTTP_PROXY / HTTPS_PROXY / NO_PROXY as captured below
    kDialer,       // every connection is made by `dialer` (SOCKS5)
  };
  ProxyMode proxy_mode = ProxyMode::kNone;
  std::string proxy_url;

  // Captured from the environment when the settings were made.
  std::string env_http_proxy;
  std::string env_https_proxy;
  std::string env_no_proxy;

  std::shared_ptr<const proxy::Dialer> dialer;

  // Accept any server certificate and host name.
  bool skip_verify = false;
  // PEM roots trusted instead of the system's when set.
  std::shared_ptr<const std::string> roots_pem;
  // A root file trusted instead of the system's when not empty (and no
  // `roots_pem`): for deployments or tests with a private authority.
  std::string roots_file;

  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds keepalive{22500};
  std::chrono::milliseconds header_timeout{30000};
  // From an established connection to the end of the TLS handshake; zero:
  // only the connect time-out applies.
  std::chrono::milliseconds tls_handshake_timeout{15000};
  std::chrono::milliseconds idle_timeout{180000};
  // Overall time-out of a request that does not give its own; zero: none.
  std::chrono::milliseconds default_timeout{0};
};

// The current settings (defaults until SetNetSettings is called).
std::shared_ptr<const NetSettings> CurrentNetSettings();
void SetNetSettings(NetSettings s);

// The proxy URL for a request to `scheme`://`host`:`port` under `s`, or
// empty for a direct request. Not used in kDialer mode.
std::string ProxyFor(const NetSettings& s, std::string_view scheme, std::string_view host,
                     std::string_view port);

}  // namespace tw::xnet
