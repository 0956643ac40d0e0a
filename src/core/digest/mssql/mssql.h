// The SQL Server entry point of the digest: every SQL Server statement the agent digests
// goes through `Digest` here, with one flag word shared by the whole process.
// Safe from any thread: the flag word is read and written atomically.
#pragma once

#include <string>
#include <string_view>

#include "core/digest/digest.h"

namespace qz::mssql {

// The flags of every SQL Server digest; mssql | ansi_quotes until the start-up says
// otherwise (it adds spare_hex when hexadecimal runs in names are to stay).
digest::SqlDigestFlags DigestFlags();
void SetDigestFlags(digest::SqlDigestFlags flags);

// digest::Digest with the current DigestFlags.
digest::DigestResult Digest(std::string query, std::string_view delimiters = {});

}  // namespace qz::mssql
