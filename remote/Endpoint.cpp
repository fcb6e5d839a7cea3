// SPDX-License-Identifier: GPL-3.0-or-later
#include "Endpoint.h"

#include <algorithm>
#include <string_view>

namespace {

EndpointCheck Refuse(EndpointCheck::Verdict verdict, std::string reason) {
  EndpointCheck check;
  check.verdict = verdict;
  check.reason = std::move(reason);
  return check;
}

EndpointCheck CheckTcp(const std::string& endpoint, std::string_view address) {
  EndpointCheck ok;
  ok.endpoint = endpoint;
  // HOST:PORT, HOST being "*", an address ("[...]" for IPv6) or an interface's name.
  size_t colon = std::string_view::npos;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = address.rfind(':');
  }
  if (colon == std::string_view::npos) return ok;  // no port: ZeroMQ says why
  const std::string host(address.substr(0, colon));
  const std::string_view port = address.substr(colon + 1);
  if (port.empty()) return ok;  // ZeroMQ says why

  ok.ipv6 = host == "*" || host.find(':') != std::string::npos;
  if (port == "*") {
    ok.wildcard = true;
    return ok;
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos)
    return Refuse(EndpointCheck::Verdict::BindError, "Invalid argument (port is not a number)");
  // ZeroMQ reads a port as a decimal number, leading zeros and all, but takes one past 65535
  // modulo 65536 and binds that other port: refused here.
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (digits.size() > 5 || (digits.size() == 5 && digits > "65535"))
    return Refuse(EndpointCheck::Verdict::BindError, "Invalid argument (port out of range)");
  const int number = digits.empty() ? 0 : std::stoi(std::string(digits));
  if (number == kLineServerPort)
    return Refuse(EndpointCheck::Verdict::UsageError,
                  "TCP port " + std::to_string(kLineServerPort) + " is the program's line server's");
  ok.wildcard = number == 0;
  ok.endpoint = "tcp://" + host + ":" + std::to_string(number);
  return ok;
}

}  // namespace

EndpointCheck CheckEndpoint(const std::string& endpoint) {
  const std::string_view text(endpoint);
  if (text.rfind("inproc://", 0) == 0)
    return Refuse(EndpointCheck::Verdict::UsageError,
                  "an inproc:// endpoint is reachable from inside the program only; use tcp:// or ipc://");
  if (text.rfind("tcp://", 0) == 0) return CheckTcp(endpoint, text.substr(6));
  EndpointCheck ok;
  ok.endpoint = endpoint;
  if (text.rfind("ipc://", 0) == 0) {
    const std::string_view path = text.substr(6);
    // "*": ZeroMQ makes a fresh folder of its own; "@name": Linux's abstract namespace, no file.
    ok.wildcard = path == "*";
    if (!path.empty() && path != "*" && path.front() != '@') ok.ipcPath = std::string(path);
  }
  return ok;
}
