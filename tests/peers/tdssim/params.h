// Decoding of what clients send: SQL batch text and RPC calls with their typed
// parameters (as FreeTDS and pytds send sp_executesql), into plain values for the
// recording. Values: integers and floats as JSON numbers, bit as a boolean,
// decimals and dates as text, binary as "0x..." hex, text as UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bytes.h"

namespace qz::tdssim {

struct RpcParam {
  std::string name;   // with its '@', empty when the client sent none
  std::string type;   // SQL type name as the client declared it on the wire
  nlohmann::json value;
  bool output = false;
};

struct RpcCall {
  std::string proc;      // "sp_executesql", or the name the client sent
  uint16_t proc_id = 0;  // 0 when sent by name
  std::vector<RpcParam> params;
};

// Both throw ProtocolError on malformed input.
std::string parse_sql_batch(const Bytes& payload);
RpcCall parse_rpc(const Bytes& payload);

// The parameter names of an sp_executesql declaration list ("@P1 INT,@P2 NVARCHAR(4000)").
std::vector<std::string> declared_names(const std::string& declared);

// The name of a well-known procedure id (10 -> "sp_executesql").
std::string proc_name(uint16_t id);

}  // namespace qz::tdssim
