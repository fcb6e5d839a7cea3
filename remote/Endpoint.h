// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The rules that every endpoint of the program's ZeroMQ sockets (--stream, --control) follows,
// in one place: what the command line refuses before anything starts, and what each socket's
// constructor binds. Pure: no socket, no file.
#include <string>

// The TCP port of the program's line server (both address families): no endpoint may take it.
inline constexpr int kLineServerPort = 5201;

struct EndpointCheck {
  enum class Verdict {
    Ok,
    UsageError,  // the command line refuses it with exit status 2 (port 5201, inproc://)
    BindError,   // it cannot be bound: exit status 1, as any endpoint that fails to bind
  };
  Verdict verdict = Verdict::Ok;
  // For UsageError and BindError: why, without the endpoint (the caller names it).
  std::string reason;

  // For Ok: what to hand to ZeroMQ; a TCP port's leading zeros are taken off
  // ("tcp://127.0.0.1:05556" binds port 5556).
  std::string endpoint;
  // A TCP port asked as "*" or 0, or ipc://*: where it is bound is to be told at start-up.
  bool wildcard = false;
  // ZMQ_IPV6 for this endpoint: on for "*" (both families) and IPv6 addresses; off for IPv4
  // addresses and interface names, where it would make ZeroMQ pick the interface's IPv6
  // address instead of its IPv4 one.
  bool ipv6 = false;
  // ipc:// naming a file: that path, which the socket's own code binds (see EndpointBinding).
  // Empty for every other endpoint, including ipc://* and abstract ipc://@name.
  std::string ipcPath;
};

// What the rules say of `endpoint`. Anything that is neither tcp://, ipc:// nor inproc:// is
// left to ZeroMQ to judge (Ok, as given).
EndpointCheck CheckEndpoint(const std::string& endpoint);
