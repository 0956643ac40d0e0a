// XML as a stream of tokens: a reader over libxml2 for documents that come from outside
// (the server's event buffers), and a writer that puts tokens back into text.
//
// The reader is built for untrusted input: it never reaches the network, never loads or
// reads a DTD (a document type declaration is refused outright), never substitutes
// entities beyond the five predefined ones and character references, and keeps libxml2's
// default bounds on nesting depth and text size; input larger than its own limit is
// refused before parsing. A malformed document yields an error whose text starts "xml: ".
//
// Names are given with their prefix and local part; callers compare local parts.
//
// Thread-safety: one Reader or Writer belongs to one thread; different objects may be used
// on different threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qz::xml {

struct Name {
  std::string prefix;  // empty without a namespace prefix
  std::string local;
  // "prefix:local", or "local".
  std::string Qualified() const { return prefix.empty() ? local : prefix + ":" + local; }
  bool operator==(const Name&) const = default;
};

struct Attr {
  Name name;
  std::string value;  // entities and character references resolved
  bool operator==(const Attr&) const = default;
};

enum class Kind { StartElement, EndElement, CharData, Comment, ProcInst };

// One token. StartElement: name and attrs (namespace declarations among them, as written).
// EndElement: name. CharData (text, CDATA sections and white space): data, resolved.
// Comment: data. ProcInst: name.local is the target, data the instruction.
// An empty element <a/> comes as a StartElement followed by its EndElement.
struct Token {
  Kind kind = Kind::CharData;
  Name name;
  std::vector<Attr> attrs;
  std::string data;
  bool operator==(const Token&) const = default;
};

// The value of the first attribute whose local name is `local`; empty when there is none.
std::string_view AttrValue(const Token& start, std::string_view local);

class Reader {
 public:
  static constexpr size_t kDefaultMaxInput = 512u << 20;

  // `input` (UTF-8) must outlive the reader. libxml2 refuses a text or attribute value of
  // more than 10,000,000 bytes; `long_texts` lifts that bound for a document whose whole size
  // the caller bounds already. Nesting stays bounded at 256 elements either way.
  explicit Reader(std::string_view input, size_t max_input = kDefaultMaxInput, bool long_texts = false);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next token, or none at the end of the document. After an error every later call
  // returns the same error.
  kit::Result<std::optional<Token>> Next();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes tokens as text to a string: no self-closing tags, attribute values in double
// quotes. Text is escaped as & < > " ' (and tab and carriage return as character
// references; in attribute values line feeds too); control characters XML cannot carry
// become U+FFFD. An end tag must match the innermost open start tag.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Errors: a start or end tag without a name, an end tag that does not match, a comment
  // holding "--" or a processing instruction holding "?>". Nothing is written then.
  kit::Error Write(const Token& t);
  // Open start tags not yet closed.
  size_t Depth() const { return open_.size(); }

 private:
  std::string* out_;
  std::vector<std::string> open_;
};

// Appends s escaped as character data (attribute: as an attribute value).
void EscapeText(std::string& out, std::string_view s, bool attribute);

}  // namespace qz::xml
