// Readers of IP address texts with ports, as the binding option and the server's listening
// sockets write them. Pure text functions; only GetOrResolveBindStr touches the network (the
// system resolver). Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::ps {

// The canonical text of an IPv4 or IPv6 address (an IPv4 address written in IPv6 notation
// gives the dotted form); "[...]" is accepted around it. Empty when the text is no address.
std::string GetIPStr(std::string_view text);

// An address literal with a port: "1.2.3.4:1433", "[::1]:1433", "::1:1433". The canonical
// address and the port, or "" and 0 when rejected. Port 0 is accepted.
std::pair<std::string, int> GetIPandPortStr(std::string_view text);

// The same reading, also accepting the zero host "0:1433" (the IPv6 unspecified address);
// written "1.2.3.4:1433" or "[::1]:1433". Empty when rejected.
std::string GetBindStr(std::string_view text);

// A host (literal or name, without brackets) and a port; "" and 0 when the text holds a
// blank, ",", "@" or "!", lacks a port, or has brackets inside the host.
std::pair<std::string, int> SplitHostAndPort(std::string_view text);

// GetBindStr's text alone when it accepts the text; otherwise every address the system
// resolver gives for the host, joined with the port, in the resolver's order.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace qz::ps
