// What a server answers to the first message of the TDS exchange (PRELOGIN) about
// encryption, asked on a connection of its own that sends nothing else: no login, no
// credentials. For telling why a login that had to be encrypted failed, since the driver
// gives one text for every such failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qz::sql {

// The server's ENCRYPTION answer to a client that asks for encryption.
enum class ServerEncryption { Off, On, NotSupported, Required };

// Dials host:port from the calling thread (and so its network namespace), sends PRELOGIN
// asking for encryption and reads the answer, within `limit`; none when the server cannot
// be reached or does not answer with a PRELOGIN reply holding an encryption option.
std::optional<ServerEncryption> AskServerEncryption(const std::string& host, int port, std::chrono::milliseconds limit);

// The encryption option of a PRELOGIN reply (the packet header included); none when the
// bytes are not such a reply. For tests.
std::optional<ServerEncryption> ParsePreloginEncryption(const std::string& packet);

}  // namespace qz::sql
