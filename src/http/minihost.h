// The routes of the mini-host listener. A mini-host is a small machine without an agent of its
// own that reaches the back end through this agent over an internal link. Each route forwards
// to the transfer or heartbeat service under an identity derived from the agent's own address,
// so that the back end tells the mini-host from the agent's host:
//   uploads                          `ip` + "-minihost" (replacing the request's Ip)
//   alive reports, watch lists       `ip` + "-mini"
//   kernel-log rules                 "minihost"
// Answers are JSON objects with "Message" and "RetCode" (codes of upload.h), plus the route's
// own keys. Nothing is retried or stored; the agent's own watch lists and rules are not touched.
// Thread-safety: the handlers run on any number of server tasks at once.
#pragma once

#include <httplib.h>

namespace agent::http {

// GET /host: the agent's `ip` as a JSON string.
void HandleHost(const httplib::Request& req, httplib::Response& res);

// POST /upload: a transfer request of the mini-host, checked (empty metric or endpoint, bad
// endpoint characters, timestamp) and sent under the mini-host identity.
void HandleUpload4MiniHost(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader);

// POST /heartbeat: the mini-host's alive signal with its count.
void HandleHeartbeat4MiniHost(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader);

// POST /process: the mini-host's process and port watch lists ("Process", "Port").
void HandleProcessCollectTask4MiniHost(const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader);

// POST /klog: the kernel-log rules for mini-hosts ("DataSet").
void HandleKLogConfMiniHost(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader);

}  // namespace agent::http
