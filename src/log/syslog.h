// The local syslog as a log output: one datagram (or stream record) per line at priority
// kern.info, framed as the local syslog daemon expects: "<6>Mmm dd hh:mm:ss tag[pid]: line".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "log/output.h"

namespace qz::log {

// Connects to /dev/log (datagram, then stream), then /var/run/syslog and /var/run/log.
// The error names every path tried when none answers.
kit::Result<std::shared_ptr<Output>> OpenSyslog(std::string_view tag);

// The same with the socket paths to try (tests use their own socket).
kit::Result<std::shared_ptr<Output>> OpenSyslogAt(std::string_view tag, const std::vector<std::string>& paths);

// UseSyslog with the socket paths to try.
kit::Error UseSyslogAt(std::string_view tag, const std::vector<std::string>& paths);

}  // namespace qz::log
