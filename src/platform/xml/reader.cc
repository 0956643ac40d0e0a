/*
 * Wraps libxml2's pull reader so that each Next call yields one Token. The constructor checks the
 * input size, opens an xmlTextReader over the caller's memory and routes libxml2 errors to
 * Impl::OnError, which keeps only the first. Next reads nodes and turns them into tokens, refusing
 * DTDs and entities. After any failure it returns the stored error again. Impl holds the
 * per-reader state: the libxml2 handle, the end tag owed for an empty element, the done flag and
 * the long_texts setting that turns on the depth check.
 */
#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "platform/xml/xml.h"

namespace qz::xml {
namespace {

// libxml2's own bound on nesting (xmlParserMaxDepth).
constexpr int kMaxDepth = 256;

// libxml2 returns null for a missing name or value; that becomes an empty string.
std::string Str(const xmlChar* s) { return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s)); }

// call_once runs xmlInitParser a single time even when threads build readers concurrently.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

struct Reader::Impl {
  xmlTextReaderPtr reader = nullptr;
  std::optional<Token> pending_end;  // the end of an empty element
  std::string first_error;
  kit::Error failed;
  bool done = false;
  bool long_texts = false;  // XML_PARSE_HUGE, which lifts libxml2's depth bound too

  static void OnError(void* arg, xmlErrorPtr e) {
    auto* self = static_cast<Impl*>(arg);
    // Warnings are dropped and only the first error is kept, so the earliest problem is reported
    // rather than what follows from it.
    if (e == nullptr || e->level < XML_ERR_ERROR || !self->first_error.empty()) return;
    std::string msg = e->message != nullptr ? e->message : "malformed document";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    self->first_error = fmt::format("line {}: {}", e->line, msg);
  }

  // Stored in `failed`, so every later Next returns the same error.
  kit::Error Fail(std::string text) {
    failed = kit::Error("xml: " + std::move(text));
    return failed;
  }

  Name NodeName() const {
    return Name{Str(xmlTextReaderConstPrefix(reader)), Str(xmlTextReaderConstLocalName(reader))};
  }
};

Reader::Reader(std::string_view input, size_t max_input, bool long_texts) : impl_(std::make_unique<Impl>()) {
  InitOnce();
  // xmlReaderForMemory takes an int size, so INT_MAX bounds the input as well as max_input. A 600
  // MiB document is refused under the default 512 MiB limit.
  if (input.size() > max_input || input.size() > size_t(INT_MAX)) {
    impl_->Fail(fmt::format("document of {} bytes exceeds the limit of {} bytes", input.size(),
                            std::min<size_t>(max_input, INT_MAX)));
    return;
  }
  // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDATTR: entities stay unexpanded and
  // no outside DTD is read. XML_PARSE_HUGE only when asked: otherwise libxml2's depth and size
  // bounds hold.
  const int options = XML_PARSE_NONET | XML_PARSE_NOWARNING | (long_texts ? XML_PARSE_HUGE : 0);
  impl_->long_texts = long_texts;
  // No base URL is given, and the encoding is fixed to UTF-8.
  impl_->reader = xmlReaderForMemory(input.data(), int(input.size()), nullptr, "UTF-8", options);
  if (impl_->reader == nullptr) {
    impl_->Fail("cannot create a reader");
    return;
  }
  // The handler receives the Impl pointer, which stays valid because Impl lives on the heap for
  // the reader's whole life.
  xmlTextReaderSetStructuredErrorHandler(impl_->reader, &Impl::OnError, impl_.get());
}

Reader::~Reader() {
  // impl_ always exists, but the handle is null when the constructor failed.
  if (impl_->reader != nullptr) xmlFreeTextReader(impl_->reader);
}

kit::Result<std::optional<Token>> Reader::Next() {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  // An owed end tag is returned before any further read, so <a/> yields its start and its end on
  // two calls.
  if (m.pending_end) {
    std::optional<Token> t = std::move(m.pending_end);
    m.pending_end.reset();
    return t;
  }
  if (m.done) return std::optional<Token>();
  for (;;) {
    int rc = xmlTextReaderRead(m.reader);
    // A return of 0 marks the end of the document, but an error the handler recorded during the
    // read is reported instead of a clean end.
    if (rc == 0) {
      if (!m.first_error.empty()) return m.Fail(m.first_error);
      m.done = true;
      return std::optional<Token>();
    }
    // Fails on a negative return or on any error recorded during the read. The generic text is
    // used only when libxml2 gave no message.
    if (rc < 0 || !m.first_error.empty()) {
      return m.Fail(m.first_error.empty() ? std::string("malformed document") : m.first_error);
    }
    Token t;
    switch (xmlTextReaderNodeType(m.reader)) {
      case XML_READER_TYPE_ELEMENT: {
        // XML_PARSE_HUGE lifts libxml2's bound on nesting as well; the same bound holds here,
        // met as the reader reaches the element, before the parser goes much deeper.
        if (m.long_texts && xmlTextReaderDepth(m.reader) >= kMaxDepth) {
          return m.Fail(fmt::format("line {}: elements nested deeper than {}", xmlTextReaderGetParserLineNumber(m.reader),
                                    kMaxDepth));
        }
        t.kind = Kind::StartElement;
        t.name = m.NodeName();
        // Queried before moving onto the attributes, since the answer refers to the element node.
        bool empty = xmlTextReaderIsEmptyElement(m.reader) == 1;
        if (xmlTextReaderHasAttributes(m.reader) == 1) {
          while (xmlTextReaderMoveToNextAttribute(m.reader) == 1) {
            t.attrs.push_back(Attr{m.NodeName(), Str(xmlTextReaderConstValue(m.reader))});
          }
          // Moves the cursor back to the element so the next read continues from it, not from the
          // last attribute.
          xmlTextReaderMoveToElement(m.reader);
        }
        // For <a x="1"/>, this call returns the start of a with attribute x, and the next call
        // returns the end of a.
        if (empty) m.pending_end = Token{Kind::EndElement, t.name, {}, {}};
        return std::optional<Token>(std::move(t));
      }
      case XML_READER_TYPE_END_ELEMENT:
        t.kind = Kind::EndElement;
        t.name = m.NodeName();
        return std::optional<Token>(std::move(t));
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        t.kind = Kind::CharData;
        t.data = Str(xmlTextReaderConstValue(m.reader));
        return std::optional<Token>(std::move(t));
      case XML_READER_TYPE_COMMENT:
        t.kind = Kind::Comment;
        t.data = Str(xmlTextReaderConstValue(m.reader));
        return std::optional<Token>(std::move(t));
      case XML_READER_TYPE_PROCESSING_INSTRUCTION:
        t.kind = Kind::ProcInst;
        t.name.local = Str(xmlTextReaderConstName(m.reader));
        t.data = Str(xmlTextReaderConstValue(m.reader));
        return std::optional<Token>(std::move(t));
      case XML_READER_TYPE_DOCUMENT_TYPE:
        return m.Fail("document type declarations are not allowed");
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
        return m.Fail(fmt::format("entity reference &{}; is not allowed", Str(xmlTextReaderConstName(m.reader))));
      default:
        continue;  // the reader's own bookkeeping nodes carry nothing
    }
  }
}

// Matches on the local name only, ignoring the prefix. The returned view points into the token and
// is valid only while the token lives.
std::string_view AttrValue(const Token& start, std::string_view local) {
  for (const Attr& a : start.attrs) {
    if (a.name.local == local) return a.value;
  }
  return {};
}

}  // namespace qz::xml
