// Texts of IP addresses and host:port pairs, as the connection variations and the server
// bindings read and write them. IPv4-mapped IPv6 addresses are written as IPv4. Only
// GetOrResolveBindStr touches the network (a name lookup). Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::xnet {

// 4 bytes for IPv4 (also written in IPv6 notation), 16 for IPv6; nothing for other text.
// "[...]" loses its brackets first; texts shorter than 2 characters give nothing.
std::optional<std::string> GetIP(const std::string& text);
// The canonical text of GetIP's address ("::ffff:1.2.3.4" gives "1.2.3.4"), or "".
std::string GetIPStr(const std::string& text);
// The canonical address and the port, or "" and 0 when rejected.
std::pair<std::string, uint16_t> GetIPandPortStr(const std::string& text);
// "1.2.3.4:1433" or "[::1]:1433" (a lone "0" host is "::"), or "".
std::string GetBindStr(const std::string& text);
// Host and port of "host:port" / "[host]:port", or "" and 0 when rejected.
std::pair<std::string, uint16_t> SplitHostAndPort(const std::string& text);
// GetBindStr's text, or else each resolved address of the host with the port.
std::vector<std::string> GetOrResolveBindStr(const std::string& text);

}  // namespace qz::xnet
