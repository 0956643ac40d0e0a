#include <dlfcn.h>

#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "platform/xml/xml.h"

namespace qz::xml {
namespace {

std::string Str(const xmlChar* s) { return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s)); }

// libxml2 (and the ICU it brings along) is loaded by the first document read, not at start:
// only deadlock reports and AWS replies are XML, and a process that never reads one does
// not carry the libraries' pages. The functions are those of the headers compiled against.
constexpr const char* kLibrary = "libxml2.so.2";

struct Lib {
  decltype(&xmlInitParser) InitParser = nullptr;
  decltype(&xmlReaderForMemory) ReaderForMemory = nullptr;
  decltype(&xmlTextReaderSetStructuredErrorHandler) SetStructuredErrorHandler = nullptr;
  decltype(&xmlFreeTextReader) FreeTextReader = nullptr;
  decltype(&xmlTextReaderRead) Read = nullptr;
  decltype(&xmlTextReaderNodeType) NodeType = nullptr;
  decltype(&xmlTextReaderIsEmptyElement) IsEmptyElement = nullptr;
  decltype(&xmlTextReaderHasAttributes) HasAttributes = nullptr;
  decltype(&xmlTextReaderMoveToNextAttribute) MoveToNextAttribute = nullptr;
  decltype(&xmlTextReaderMoveToElement) MoveToElement = nullptr;
  decltype(&xmlTextReaderConstValue) ConstValue = nullptr;
  decltype(&xmlTextReaderConstName) ConstName = nullptr;
  decltype(&xmlTextReaderConstPrefix) ConstPrefix = nullptr;
  decltype(&xmlTextReaderConstLocalName) ConstLocalName = nullptr;
  std::string error;  // why the library is unusable; empty once loaded
};

template <typename F>
bool Bind(void* handle, const char* name, F* to, std::string* error) {
  *to = reinterpret_cast<F>(::dlsym(handle, name));
  if (*to == nullptr && error->empty()) *error = fmt::format("{} has no {}", kLibrary, name);
  return *to != nullptr;
}

const Lib& Load() {
  static const Lib lib = [] {
    Lib l;
    void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      l.error = fmt::format("cannot load {}: {}", kLibrary, why != nullptr ? why : "unknown error");
      return l;
    }
    bool ok = Bind(h, "xmlInitParser", &l.InitParser, &l.error);
    ok = Bind(h, "xmlReaderForMemory", &l.ReaderForMemory, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderSetStructuredErrorHandler", &l.SetStructuredErrorHandler, &l.error) && ok;
    ok = Bind(h, "xmlFreeTextReader", &l.FreeTextReader, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderRead", &l.Read, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderNodeType", &l.NodeType, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderIsEmptyElement", &l.IsEmptyElement, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderHasAttributes", &l.HasAttributes, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderMoveToNextAttribute", &l.MoveToNextAttribute, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderMoveToElement", &l.MoveToElement, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderConstValue", &l.ConstValue, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderConstName", &l.ConstName, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderConstPrefix", &l.ConstPrefix, &l.error) && ok;
    ok = Bind(h, "xmlTextReaderConstLocalName", &l.ConstLocalName, &l.error) && ok;
    if (ok) l.InitParser();  // the handle stays open for the life of the process
    return l;
  }();
  return lib;
}

}  // namespace

struct Reader::Impl {
  const Lib* lib = nullptr;
  xmlTextReaderPtr reader = nullptr;
  std::optional<Token> pending_end;  // the end of an empty element
  std::string first_error;
  kit::Error failed;
  bool done = false;

  static void OnError(void* arg, xmlErrorPtr e) {
    auto* self = static_cast<Impl*>(arg);
    if (e == nullptr || e->level < XML_ERR_ERROR || !self->first_error.empty()) return;
    std::string msg = e->message != nullptr ? e->message : "malformed document";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    self->first_error = fmt::format("line {}: {}", e->line, msg);
  }

  kit::Error Fail(std::string text) {
    failed = kit::Error("xml: " + std::move(text));
    return failed;
  }

  Name NodeName() const {
    return Name{Str(lib->ConstPrefix(reader)), Str(lib->ConstLocalName(reader))};
  }
};

Reader::Reader(std::string_view input, size_t max_input) : impl_(std::make_unique<Impl>()) {
  if (input.size() > max_input || input.size() > size_t(INT_MAX)) {
    impl_->Fail(fmt::format("document of {} bytes exceeds the limit of {} bytes", input.size(),
                            std::min<size_t>(max_input, INT_MAX)));
    return;
  }
  // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or XML_PARSE_HUGE: entities stay
  // unexpanded, no outside DTD is read, and libxml2's depth and size bounds hold.
  const int options = XML_PARSE_NONET | XML_PARSE_NOWARNING;
  const Lib& lib = Load();
  if (!lib.error.empty()) {
    impl_->Fail(lib.error);
    return;
  }
  impl_->lib = &lib;
  impl_->reader = lib.ReaderForMemory(input.data(), int(input.size()), nullptr, "UTF-8", options);
  if (impl_->reader == nullptr) {
    impl_->Fail("cannot create a reader");
    return;
  }
  lib.SetStructuredErrorHandler(impl_->reader, &Impl::OnError, impl_.get());
}

Reader::~Reader() {
  if (impl_->reader != nullptr) impl_->lib->FreeTextReader(impl_->reader);
}

kit::Result<std::optional<Token>> Reader::Next() {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  if (m.pending_end) {
    std::optional<Token> t = std::move(m.pending_end);
    m.pending_end.reset();
    return t;
  }
  if (m.done) return std::optional<Token>();
  for (;;) {
    int rc = m.lib->Read(m.reader);
    if (rc == 0) {
      if (!m.first_error.empty()) return m.Fail(m.first_error);
      m.done = true;
      return std::optional<Token>();
    }
    if (rc < 0 || !m.first_error.empty()) {
      return m.Fail(m.first_error.empty() ? std::string("malformed document") : m.first_error);
    }
    Token t;
    switch (m.lib->NodeType(m.reader)) {
      case XML_READER_TYPE_ELEMENT: {
        t.kind = Kind::StartElement;
        t.name = m.NodeName();
        bool empty = m.lib->IsEmptyElement(m.reader) == 1;
        if (m.lib->HasAttributes(m.reader) == 1) {
          while (m.lib->MoveToNextAttribute(m.reader) == 1) {
            t.attrs.push_back(Attr{m.NodeName(), Str(m.lib->ConstValue(m.reader))});
          }
          m.lib->MoveToElement(m.reader);
        }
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
        t.data = Str(m.lib->ConstValue(m.reader));
        return std::optional<Token>(std::move(t));
      case XML_READER_TYPE_COMMENT:
        t.kind = Kind::Comment;
        t.data = Str(m.lib->ConstValue(m.reader));
        return std::optional<Token>(std::move(t));
      case XML_READER_TYPE_PROCESSING_INSTRUCTION:
        t.kind = Kind::ProcInst;
        t.name.local = Str(m.lib->ConstName(m.reader));
        t.data = Str(m.lib->ConstValue(m.reader));
        return std::optional<Token>(std::move(t));
      case XML_READER_TYPE_DOCUMENT_TYPE:
        return m.Fail("document type declarations are not allowed");
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
        return m.Fail(fmt::format("entity reference &{}; is not allowed", Str(m.lib->ConstName(m.reader))));
      default:
        continue;  // the reader's own bookkeeping nodes carry nothing
    }
  }
}

std::string_view AttrValue(const Token& start, std::string_view local) {
  for (const Attr& a : start.attrs) {
    if (a.name.local == local) return a.value;
  }
  return {};
}

}  // namespace qz::xml
