#include "kit/stack.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gelf.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

extern char** environ;

namespace qz::kit {
namespace {

// An AddressSanitizer build symbolises in-process: its tests measure no memory, and its
// runtime would make every helper slow to start.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kInProcess = true;
#else
constexpr bool kInProcess = false;
#endif

// How long a helper may take: for a stack, kStackWait (stack.h).
// A batch (a profile's addresses, from many compilation units) takes 0.6 s for a hundred in
// the agent, and its task waits for nothing else.
constexpr std::chrono::milliseconds kBatchWait{20000};
// What is read of the helper's answer at most; the addresses it leaves out stay unnamed.
constexpr size_t kMaxAnswer = size_t{8} << 20;
// Inlined frames kept for one address.
constexpr int kMaxInlined = 64;

// One frame as the debug information gives it. The texts point into the namer's tables and
// mapped files, which live as long as the namer.
struct RawFrame {
  const char* function;  // mangled; null when unknown
  const char* file;      // null when unknown
  int line;
};

// The sections a unit's line program refers to, as libdw holds them.
struct LineSections {
  std::string_view line, line_str, str;
};

// Reads the debug information's fixed-size and LEB128 values in place; a read past the end
// yields 0 and marks the cursor bad.
class Cursor {
 public:
  Cursor(const char* p, const char* end) : p_(p), end_(end) {}
  bool ok() const { return ok_; }
  bool at_end() const { return p_ >= end_; }
  const char* pos() const { return p_; }
  uint64_t fixed(size_t n) {
    if (!have(n) || n > 8) return 0;
    uint64_t v = 0;
    std::memcpy(&v, p_, n);  // the file is in this machine's byte order, little-endian
    p_ += n;
    return v;
  }
  uint64_t uleb() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (!have(1)) return 0;
      const uint8_t b = static_cast<uint8_t>(*p_++);
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  int64_t sleb() {
    uint64_t v = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      if (!have(1)) return 0;
      b = static_cast<uint8_t>(*p_++);
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
    } while ((b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(v);
  }
  const char* text() {
    const void* nul = p_ < end_ ? std::memchr(p_, 0, static_cast<size_t>(end_ - p_)) : nullptr;
    if (nul == nullptr) return fail();
    const char* s = p_;
    p_ = static_cast<const char*>(nul) + 1;
    return s;
  }
  void skip(uint64_t n) {
    if (have(n)) p_ += n;
  }

 private:
  bool have(uint64_t n) {
    if (ok_ && static_cast<uint64_t>(end_ - p_) >= n) return true;
    fail();
    return false;
  }
  const char* fail() {
    ok_ = false;
    p_ = end_;
    return nullptr;
  }
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// A compilation unit's line program (DWARF 2 to 5), run afresh for each address asked, where
// libdw decodes a unit's whole program into rows that it keeps until the end: some 80 bytes a
// row, 20 MB for the agent's largest unit, where one address needs only the row it falls after.
// The file table is built as libdw builds its own, so that names read the same.
class LinePrograms {
 public:
  // False when the program is not one this reader knows; the caller then asks libdw.
  bool open(const LineSections& sec, uint64_t offset, const char* comp_dir) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (offset >= sec.line.size()) return false;
    Cursor c(sec.line.data() + offset, sec.line.data() + sec.line.size());
    uint64_t length = c.fixed(4);
    size_t offset_size = 4;
    if (length == 0xffffffff) {
      length = c.fixed(8);
      offset_size = 8;
    } else if (length >= 0xfffffff0) {
      return false;
    }
    if (!c.ok() || length > static_cast<uint64_t>(sec.line.data() + sec.line.size() - c.pos())) return false;
    const char* end = c.pos() + length;
    c = Cursor(c.pos(), end);
    const int version = static_cast<int>(c.fixed(2));
    if (version < 2 || version > 5) return false;
    if (version >= 5) {
      c.fixed(1);                         // address size: DW_LNE_set_address gives its own
      if (c.fixed(1) != 0) return false;  // segment selectors
    }
    const uint64_t header_length = c.fixed(offset_size);
    if (!c.ok() || header_length > static_cast<uint64_t>(end - c.pos())) return false;
    const char* program = c.pos() + header_length;
    min_length_ = static_cast<int>(c.fixed(1));
    if (version >= 4 && c.fixed(1) != 1) return false;  // operations per instruction: VLIW only
    c.fixed(1);                                          // whether a row is a statement at first
    line_base_ = static_cast<int8_t>(c.fixed(1));
    line_range_ = static_cast<int>(c.fixed(1));
    opcode_base_ = static_cast<int>(c.fixed(1));
    if (!c.ok() || line_range_ == 0 || opcode_base_ == 0) return false;
    opcode_lengths_.assign(c.pos(), c.pos() + std::min<ptrdiff_t>(opcode_base_ - 1, end - c.pos()));
    c.skip(static_cast<uint64_t>(opcode_base_ - 1));
    std::vector<const char*> dirs;
    if (version < 5) {
      dirs.push_back(comp_dir);
      while (c.ok()) {
        const char* d = c.text();
        if (d == nullptr || *d == '\0') break;
        dirs.push_back(d);
      }
      files_.emplace_back("???");
      while (c.ok()) {
        const char* name = c.text();
        if (name == nullptr || *name == '\0') break;
        const uint64_t dir = c.uleb();
        c.uleb();  // time
        c.uleb();  // size
        if (!c.ok() || !add_file(dirs, name, dir)) return false;
      }
    } else {
      if (!entries(c, sec, offset_size, dirs, nullptr) || !entries(c, sec, offset_size, dirs, &files_)) return false;
    }
    if (!c.ok() || program > end) return false;
    program_ = program;
    end_ = end;
    return true;
  }

  // The row of each address of `ats` (sorted, each once), in one run of the program: the last
  // row at or before the address in the order of addresses (of the rows at the highest such
  // address, the last in the program), the end of a sequence not counted; not found when every
  // row comes after it. A row is kept for the first address at or past it, as the last of those
  // between that address and the one before; an address with none of its own takes the one
  // before's.
  struct Row {
    bool found = false;
    uint64_t addr = 0, file = 0;
    int line = 0;
  };
  std::vector<Row> lines_at(const std::vector<uint64_t>& ats) const {
    std::vector<Row> rows(ats.size());
    run([&](uint64_t addr, uint64_t file, int64_t line, bool end_sequence) {
      if (end_sequence) return;
      const size_t i = static_cast<size_t>(std::lower_bound(ats.begin(), ats.end(), addr) - ats.begin());
      if (i == ats.size() || (rows[i].found && addr < rows[i].addr)) return;
      rows[i] = Row{true, addr, file, static_cast<int>(line)};
    });
    for (size_t i = 1; i < rows.size(); ++i)
      if (!rows[i].found) rows[i] = rows[i - 1];
    return rows;
  }

  // The name of a file of the table; null past its end.
  const char* file(uint64_t index) const { return index < files_.size() ? files_[index].c_str() : nullptr; }

 private:
  bool add_file(const std::vector<const char*>& dirs, const char* name, uint64_t dir) {
    if (dir >= dirs.size()) return false;
    if (name[0] == '/' || dirs[dir] == nullptr) files_.emplace_back(name);
    else files_.push_back(std::string(dirs[dir]) + "/" + name);
    return true;
  }

  // A DWARF 5 table of directories (files == null) or of files.
  bool entries(Cursor& c, const LineSections& sec, size_t offset_size, std::vector<const char*>& dirs,
               std::vector<std::string>* files) {
    const uint64_t nformats = c.fixed(1);
    std::vector<std::pair<uint64_t, uint64_t>> formats;  // content type, form
    for (uint64_t i = 0; i < nformats && c.ok(); ++i) {
      const uint64_t type = c.uleb();
      formats.emplace_back(type, c.uleb());
    }
    const uint64_t count = c.uleb();
    for (uint64_t i = 0; i < count && c.ok(); ++i) {
      const char* path = nullptr;
      uint64_t dir = 0;
      for (const auto& [type, form] : formats) {
        const char* text = nullptr;
        uint64_t value = 0;
        switch (form) {
          case DW_FORM_string: text = c.text(); break;
          case DW_FORM_line_strp: text = string_at(sec.line_str, c.fixed(offset_size)); break;
          case DW_FORM_strp: text = string_at(sec.str, c.fixed(offset_size)); break;
          case DW_FORM_udata: value = c.uleb(); break;
          case DW_FORM_data1: value = c.fixed(1); break;
          case DW_FORM_data2: value = c.fixed(2); break;
          case DW_FORM_data4: value = c.fixed(4); break;
          case DW_FORM_data8: value = c.fixed(8); break;
          case DW_FORM_data16: c.skip(16); break;
          case DW_FORM_block: c.skip(c.uleb()); break;
          default: return false;
        }
        if (type == DW_LNCT_path) {
          if (text == nullptr) return false;
          path = text;
        } else if (type == DW_LNCT_directory_index) {
          dir = value;
        }
      }
      if (!c.ok() || path == nullptr) return false;
      if (files == nullptr) dirs.push_back(path);
      else if (!add_file(dirs, path, dir)) return false;
    }
    return c.ok();
  }

  static const char* string_at(std::string_view sec, uint64_t offset) {
    if (offset >= sec.size() || std::memchr(sec.data() + offset, 0, sec.size() - offset) == nullptr) return nullptr;
    return sec.data() + offset;
  }

  // Runs the program, handing each row (address, file, line, whether it ends a sequence) to
  // `row`.
  template <typename F>
  void run(F row) const {
    Cursor c(program_, end_);
    uint64_t addr = 0, file = 1;
    int64_t line = 1;
    auto advance = [&](uint64_t ops) { addr += static_cast<uint64_t>(min_length_) * ops; };
    while (!c.at_end() && c.ok()) {
      const int op = static_cast<uint8_t>(c.fixed(1));
      if (op >= opcode_base_) {
        const int adjusted = op - opcode_base_;
        advance(static_cast<uint64_t>(adjusted / line_range_));
        line += line_base_ + adjusted % line_range_;
        row(addr, file, line, false);
        continue;
      }
      switch (op) {
        case 0: {
          const uint64_t len = c.uleb();
          if (len == 0) break;
          const char* next = c.pos() + std::min<uint64_t>(len, static_cast<uint64_t>(end_ - c.pos()));
          const int sub = static_cast<uint8_t>(c.fixed(1));
          if (sub == DW_LNE_end_sequence) {
            row(addr, file, line, true);
            addr = 0;
            file = 1;
            line = 1;
          } else if (sub == DW_LNE_set_address) {
            addr = c.fixed(static_cast<size_t>(len - 1));
          }
          c = Cursor(next, end_);
          break;
        }
        case DW_LNS_copy: row(addr, file, line, false); break;
        case DW_LNS_advance_pc: advance(c.uleb()); break;
        case DW_LNS_advance_line: line += c.sleb(); break;
        case DW_LNS_set_file: file = c.uleb(); break;
        case DW_LNS_const_add_pc: advance(static_cast<uint64_t>((255 - opcode_base_) / line_range_)); break;
        case DW_LNS_fixed_advance_pc: addr += c.fixed(2); break;
        default:
          // Flags (statement, block, prologue, epilogue), column, isa and unknown opcodes: their
          // operands skipped.
          for (int i = 0; i < (op - 1 < static_cast<int>(opcode_lengths_.size()) ? opcode_lengths_[op - 1] : 0); ++i)
            c.uleb();
          break;
      }
    }
  }

  int min_length_ = 1;
  int line_base_ = 0;
  int line_range_ = 1;
  int opcode_base_ = 1;
  std::vector<uint8_t> opcode_lengths_;
  std::vector<std::string> files_;
  const char* program_ = nullptr;
  const char* end_ = nullptr;
};

// Names code addresses from the debug information of the modules they lie in (elfutils'
// libdwfl), reading only what an address needs: the compilation unit it lies in, found through
// the address ranges table, that unit's line program (run in place) and the functions around the
// address. What libdw has read stays until the namer goes (a unit's list of functions and its
// entries: under 10 MB for every unit of the agent's binary), and the pages of the files read
// until release().
class Namer {
 public:
  Namer() {
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks{dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                          dwfl_offline_section_address, &debuginfo_path};
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ != nullptr) dwfl_report_begin(dwfl_);
  }
  ~Namer() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }
  Namer(const Namer&) = delete;
  Namer& operator=(const Namer&) = delete;

  // A module's file, loaded at `bias`; then done() once all are added.
  void add(const char* path, uintptr_t bias) {
    if (dwfl_ != nullptr) dwfl_report_elf(dwfl_, path, path, -1, bias, false);
  }
  void done() {
    if (dwfl_ != nullptr) dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  // Where the compilation unit of `pc` begins in its module's debug information; 0 when none
  // holds it. Reads the address ranges table only.
  // The address is noted as one to be named, so that its unit's line program is run once for
  // all the unit's noted addresses.
  uint64_t unit_of(uintptr_t pc) {
    Dwfl_Module* mod = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = mod != nullptr ? dwfl_module_addrdie(mod, pc, &bias) : nullptr;
    if (mod != nullptr && releasing_) {
      GElf_Addr elf_bias = 0;
      note_file(dwfl_module_getelf(mod, &elf_bias));
      if (Dwarf* dbg = dwfl_module_getdwarf(mod, &bias); dbg != nullptr) note_file(dwarf_getelf(dbg));
    }
    if (cu == nullptr) return 0;
    expected_[cu->addr].push_back(pc - bias);
    return dwarf_dieoffset(cu);
  }

  // The frames of one address into `out` (kMaxInlined of them), innermost first; at least one.
  int lookup(uintptr_t pc, RawFrame* out) {
    int n = 0;
    Dwfl_Module* mod = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = mod != nullptr ? dwfl_module_addrdie(mod, pc, &bias) : nullptr;
    if (cu != nullptr) {
      const Dwarf_Addr at = pc - bias;
      RawFrame inner{nullptr, nullptr, 0};
      if (!line_at(cu, at, inner)) {
        // Before the unit's first line: the unit's file, and the function from the symbols.
        out[n++] = RawFrame{nullptr, unit_file(cu), 0};
      } else {
        Dwarf_Die chain[kMaxInlined];  // the function holding `at`, then the calls inlined in it
        int depth = 0;
        if (const Dwarf_Die* f = function_at(cu, at); f != nullptr) {
          chain[depth++] = *f;
          inlined_at(&chain[0], at, chain, depth);
        }
        if (depth > 0) inner.function = name_of(&chain[depth - 1]);
        out[n++] = inner;
        // Each inlined call is named by the function it was inlined into, at the call's place.
        for (int i = depth - 1; i > 0 && n < kMaxInlined; --i) {
          RawFrame f{name_of(&chain[i - 1]), nullptr, 0};
          call_site(cu, &chain[i], f);
          out[n++] = f;
        }
      }
    }
    if (n == 0) out[n++] = RawFrame{nullptr, nullptr, 0};
    // Without debug information the symbol table may still name the outermost function.
    if (out[n - 1].function == nullptr && mod != nullptr) out[n - 1].function = dwfl_module_addrname(mod, pc);
    return n;
  }

  // Lets go of the pages of the modules' files that the reading touched (the debug sections are
  // read where libelf mapped the file): they stay in the page cache, shared and reclaimable, and
  // come back at the next touch; the reader's own memory is untouched. Only a mapping that holds
  // nothing but the file's pages is let go, and it is made read-only first, so that no page
  // written in it could be lost.
  void release() {
    for (const auto& [at, size] : mapped_) ::madvise(at, size, MADV_DONTNEED);
  }
  // Lets go of the pages as well every 16,384 entries read while a unit's functions are listed,
  // the widest walk: a unit's entries are up to some MB of the file.
  void release_while_reading(bool on) { releasing_ = on; }

 private:
  // A function's code: one range of it.
  struct Code {
    Dwarf_Addr lo, hi;
    Dwarf_Die die;
  };

  // The function whose code holds `at`, of the functions anywhere in the unit (in namespaces,
  // classes, and in other functions as a local class's are); null when none. The unit's
  // functions are listed on its first address.
  const Dwarf_Die* function_at(Dwarf_Die* cu, Dwarf_Addr at) {
    auto [it, fresh] = units_.try_emplace(cu->addr);
    std::vector<Code>& code = it->second;
    if (fresh) {
      list_functions(cu, code);
      std::sort(code.begin(), code.end(), [](const Code& x, const Code& y) { return x.lo < y.lo; });
    }
    auto past = std::upper_bound(code.begin(), code.end(), at, [](Dwarf_Addr a, const Code& c) { return a < c.lo; });
    for (auto i = past; i != code.begin();) {
      --i;
      if (at < i->hi) return &i->die;
    }
    return nullptr;
  }

  void list_functions(Dwarf_Die* parent, std::vector<Code>& code) {
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return;
    do {
      if (releasing_ && ++read_ % 16384 == 0) release();
      const int tag = dwarf_tag(&child);
      if (tag == DW_TAG_subprogram || tag == DW_TAG_entry_point) {
        Dwarf_Addr base = 0, lo = 0, hi = 0;
        for (ptrdiff_t off = 0; (off = dwarf_ranges(&child, off, &base, &lo, &hi)) > 0;)
          if (lo < hi) code.push_back(Code{lo, hi, child});
      }
      // An inlined call holds no function of its own, nor does a declaration.
      if (tag == DW_TAG_inlined_subroutine || (tag == DW_TAG_subprogram && dwarf_hasattr(&child, DW_AT_declaration) == 1))
        continue;
      if (dwarf_haschildren(&child) == 1) list_functions(&child, code);
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  // The calls inlined into the function at the end of `chain` that hold `at`, outermost
  // first, in its blocks too; a function defined inside it is not one of them.
  static void inlined_at(Dwarf_Die* parent, Dwarf_Addr at, Dwarf_Die* chain, int& depth) {
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return;
    do {
      const int tag = dwarf_tag(&child);
      if (tag == DW_TAG_subprogram || tag == DW_TAG_entry_point) continue;
      if (tag == DW_TAG_inlined_subroutine) {
        if (dwarf_haspc(&child, at) != 1) continue;
        if (depth == kMaxInlined) return;
        chain[depth++] = child;
        inlined_at(&chain[depth - 1], at, chain, depth);
        return;
      }
      if (dwarf_haschildren(&child) != 1) continue;
      const int before = depth;
      inlined_at(&child, at, chain, depth);
      if (depth > before) return;
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  // The unit's source file, under its compilation directory when relative.
  const char* unit_file(Dwarf_Die* cu) {
    auto [it, fresh] = unit_files_.try_emplace(cu->addr);
    if (fresh) {
      const char* name = dwarf_diename(cu);
      Dwarf_Attribute a;
      const char* dir = dwarf_attr(cu, DW_AT_comp_dir, &a) != nullptr ? dwarf_formstring(&a) : nullptr;
      if (name != nullptr) it->second = name[0] == '/' || dir == nullptr ? std::string(name) : std::string(dir) + "/" + name;
    }
    return it->second.empty() ? nullptr : it->second.c_str();
  }

  // The linkage name of a function (the one it was declared or inlined from), else its name.
  static const char* name_of(Dwarf_Die* die) {
    Dwarf_Attribute a;
    const char* s = nullptr;
    if (dwarf_attr_integrate(die, DW_AT_linkage_name, &a) != nullptr ||
        dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &a) != nullptr)
      s = dwarf_formstring(&a);
    if (s == nullptr && dwarf_attr_integrate(die, DW_AT_name, &a) != nullptr) s = dwarf_formstring(&a);
    return s;
  }

  // The unit's line program, read in place; null when this reader does not know it, and libdw
  // then decodes the unit's rows.
  const LinePrograms* program_of(Dwarf_Die* cu) {
    auto [it, fresh] = programs_.try_emplace(cu->addr);
    if (fresh) {
      Dwarf_Attribute a;
      Dwarf_Word offset = 0;
      const LineSections* sec = sections_of(dwarf_cu_getdwarf(cu->cu));
      if (sec != nullptr && dwarf_attr(cu, DW_AT_stmt_list, &a) != nullptr && dwarf_formudata(&a, &offset) == 0) {
        const char* dir = dwarf_attr(cu, DW_AT_comp_dir, &a) != nullptr ? dwarf_formstring(&a) : nullptr;
        auto p = std::make_unique<LinePrograms>();
        if (p->open(*sec, offset, dir)) it->second = std::move(p);
      }
    }
    return it->second.get();
  }

  // The line sections of a module's debug information, where libelf holds them; null when
  // one is compressed (libdw has its own copy) or missing.
  const LineSections* sections_of(Dwarf* dbg) {
    if (dbg == nullptr) return nullptr;
    auto [it, fresh] = sections_.try_emplace(dbg);
    if (fresh) {
      Elf* elf = dwarf_getelf(dbg);
      size_t names = 0;
      LineSections sec;
      bool line = false;
      if (elf != nullptr && elf_getshdrstrndx(elf, &names) == 0) {
        for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
          GElf_Shdr sh;
          if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type == SHT_NOBITS || (sh.sh_flags & SHF_COMPRESSED) != 0) continue;
          const char* name = elf_strptr(elf, names, sh.sh_name);
          std::string_view* into = name == nullptr                            ? nullptr
                                   : std::strcmp(name, ".debug_line") == 0     ? &sec.line
                                   : std::strcmp(name, ".debug_line_str") == 0 ? &sec.line_str
                                   : std::strcmp(name, ".debug_str") == 0      ? &sec.str
                                                                               : nullptr;
          Elf_Data* d = into != nullptr ? elf_getdata(scn, nullptr) : nullptr;
          if (d == nullptr || d->d_buf == nullptr) continue;
          *into = std::string_view(static_cast<const char*>(d->d_buf), d->d_size);
          if (into == &sec.line) line = true;
        }
      }
      if (line) it->second = std::make_unique<LineSections>(sec);
    }
    return it->second.get();
  }

  // Notes the mapping of an ELF file that libelf read so that release() may let go of its pages:
  // when the file lies in a mapping of its own that holds no page written yet and can be made
  // read-only, and none of its sections is compressed (libelf would write the header of one it
  // inflates in place).
  void note_file(Elf* elf) {
    if (elf == nullptr || !noted_.insert(elf).second) return;
    size_t names = 0;
    if (elf_getshdrstrndx(elf, &names) != 0) return;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
      GElf_Shdr sh;
      if (gelf_getshdr(scn, &sh) == nullptr || (sh.sh_flags & SHF_COMPRESSED) != 0) return;
      const char* name = elf_strptr(elf, names, sh.sh_name);
      if (name == nullptr || std::strncmp(name, ".zdebug", 7) == 0) return;
    }
    // The bytes of the section names' table, where libelf holds them: in its mapping of the file.
    Elf_Data* d = elf_rawdata(elf_getscn(elf, names), nullptr);
    if (d == nullptr || d->d_buf == nullptr) return;
    const auto at = reinterpret_cast<uintptr_t>(d->d_buf);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    uintptr_t lo = 0, hi = 0;
    bool in = false;
    while (std::getline(smaps, line)) {
      unsigned long a = 0, b = 0, inode = 0;
      char perms[8] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %lu", &a, &b, perms, &inode) == 4) {
        if (in) return;  // its fields did not show it to be the file's alone
        in = at >= a && at < b && inode != 0 && perms[3] == 'p';
        lo = a;
        hi = b;
        continue;
      }
      unsigned long anon = 0;
      if (in && std::sscanf(line.c_str(), "Anonymous: %lu kB", &anon) == 1) {
        if (anon == 0 && ::mprotect(reinterpret_cast<void*>(lo), hi - lo, PROT_READ) == 0)
          mapped_.emplace_back(reinterpret_cast<void*>(lo), hi - lo);
        return;
      }
    }
  }

  // The file and line of the last line table row at or before `at`; false when the unit's
  // lines all come after it.
  bool line_at(Dwarf_Die* cu, Dwarf_Addr at, RawFrame& f) {
    if (const LinePrograms* p = program_of(cu); p != nullptr) {
      auto& known = lines_[cu->addr];
      auto it = known.find(at);
      if (it == known.end()) {
        std::vector<uint64_t> ats;
        if (auto e = expected_.find(cu->addr); e != expected_.end()) {
          ats = std::move(e->second);
          expected_.erase(e);
        }
        ats.push_back(at);
        std::sort(ats.begin(), ats.end());
        ats.erase(std::unique(ats.begin(), ats.end()), ats.end());
        const std::vector<LinePrograms::Row> rows = p->lines_at(ats);
        for (size_t i = 0; i < ats.size(); ++i) known.emplace(ats[i], rows[i]);
        it = known.find(at);
      }
      if (!it->second.found) return false;
      f.file = p->file(it->second.file);
      f.line = it->second.line;
      return true;
    }
    Dwarf_Lines* lines = nullptr;
    size_t n = 0;
    if (dwarf_getsrclines(cu, &lines, &n) != 0 || n == 0) return false;
    size_t lo = 0, hi = n;  // to the first row past `at`
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      Dwarf_Addr a = 0;
      dwarf_lineaddr(dwarf_onesrcline(lines, mid), &a);
      if (a <= at) lo = mid + 1;
      else hi = mid;
    }
    // A sequence's end marks no line: the row before it holds on to the next sequence.
    for (; lo > 0; --lo) {
      bool end = false;
      Dwarf_Line* row = dwarf_onesrcline(lines, lo - 1);
      if (row == nullptr || dwarf_lineendsequence(row, &end) != 0) return false;
      if (end) continue;
      int line = 0;
      dwarf_lineno(row, &line);
      f.file = dwarf_linesrc(row, nullptr, nullptr);
      f.line = line;
      return true;
    }
    return false;
  }

  // The place an inlined function was called from.
  void call_site(Dwarf_Die* cu, Dwarf_Die* inlined, RawFrame& f) {
    Dwarf_Attribute a;
    Dwarf_Word file = 0, line = 0;
    if (dwarf_attr(inlined, DW_AT_call_line, &a) != nullptr && dwarf_formudata(&a, &line) == 0)
      f.line = static_cast<int>(line);
    if (dwarf_attr(inlined, DW_AT_call_file, &a) == nullptr || dwarf_formudata(&a, &file) != 0) return;
    if (const LinePrograms* p = program_of(cu); p != nullptr) {
      f.file = p->file(file);
      return;
    }
    Dwarf_Files* files = nullptr;
    size_t nfiles = 0;
    if (dwarf_getsrcfiles(cu, &files, &nfiles) == 0 && file < nfiles) f.file = dwarf_filesrc(files, file, nullptr, nullptr);
  }

  Dwfl* dwfl_ = nullptr;
  std::unordered_map<const void*, std::vector<Code>> units_;  // by the unit's first byte
  std::unordered_map<const void*, std::string> unit_files_;
  std::unordered_map<const void*, std::unique_ptr<LinePrograms>> programs_;  // null: libdw's rows
  std::unordered_map<const void*, std::vector<uint64_t>> expected_;            // noted, not yet run
  std::unordered_map<const void*, std::unordered_map<uint64_t, LinePrograms::Row>> lines_;
  std::unordered_map<Dwarf*, std::unique_ptr<LineSections>> sections_;
  std::vector<std::pair<void*, size_t>> mapped_;  // files' mappings whose pages release() lets go
  std::unordered_set<Elf*> noted_;
  bool releasing_ = false;
  uint64_t read_ = 0;  // entries read while listing functions
};

// The demangled name in memory from malloc (the caller frees it), or null when the name is
// not a mangled one.
char* demangle_malloced(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0) return d;
  std::free(d);
  return nullptr;
}

Frame to_frame(uintptr_t pc, const RawFrame& r) {
  Frame f;
  f.pc = pc;
  if (r.function != nullptr) {
    char* d = demangle_malloced(r.function);
    f.function = d != nullptr ? d : r.function;
    std::free(d);
  }
  if (r.file != nullptr) f.file = r.file;
  f.line = r.line;
  return f;
}

std::vector<std::vector<Frame>> symbolize_in_process(const std::vector<uintptr_t>& addrs) {
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  static Namer* namer = [] {
    auto* n = new Namer;  // never destroyed: other threads may symbolise at exit
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          const char* name = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : nullptr;
          static bool main_seen = false;
          if (name == nullptr && main_seen) return 0;  // a vDSO without its name
          if (name == nullptr) main_seen = true;
          static_cast<Namer*>(data)->add(name != nullptr ? name : "/proc/self/exe", info->dlpi_addr);
          return 0;
        },
        n);
    n->done();
    return n;
  }();
  std::vector<std::vector<Frame>> out(addrs.size());
  RawFrame raw[kMaxInlined];
  for (uintptr_t a : addrs) namer->unit_of(a);
  for (size_t i = 0; i < addrs.size(); ++i) {
    int n = namer->lookup(addrs[i], raw);
    for (int k = 0; k < n; ++k) out[i].push_back(to_frame(addrs[i], raw[k]));
  }
  return out;
}

// --- the helper -----------------------------------------------------------------------------
//
// The helper is this program's own binary, started afresh (posix_spawn of the file opened at
// start, so a binary replaced on disk since is not the one read) in a hidden mode that the
// constructor below recognises before the program's own start-up: a new process image holds
// no lock that a thread of this process held, as a forked child would (the loader's lock
// among them). It is handed the addresses with the module each lies in and that module's load
// bias here, names them from the same files placed at those addresses, and answers through the
// same socket.
//
// The request, in native byte order (both ends are the same program): the module count (u32),
// per module its bias (u64), its name's length (u32) and bytes (empty for the main program);
// the address count (u32), per address its module (u32, kNoModule for none) and the address
// (u64). The answer, per address in order: the frame count (u32), then per frame the line
// (i32), the function's length (u32) and bytes (demangled), the file's length (u32) and bytes.

constexpr const char* kHelperFlag = "--qz-kit-symbolize";
constexpr uint32_t kNoModule = 0xFFFFFFFF;
// What the helper reads of a request at most.
constexpr size_t kMaxRequest = size_t{64} << 20;

int g_exe_fd = -1;  // this program's binary, opened at start

class PipeWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  bool put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      if (used_ == sizeof buf_ && !flush()) return false;
      size_t k = std::min(n, sizeof buf_ - used_);
      std::memcpy(buf_ + used_, c, k);
      used_ += k;
      c += k;
      n -= k;
    }
    return true;
  }
  bool flush() {
    size_t at = 0;
    while (at < used_) {
      ssize_t w = ::write(fd_, buf_ + at, used_ - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    used_ = 0;
    return true;
  }

 private:
  int fd_;
  size_t used_ = 0;
  char buf_[16384];
};

template <typename T>
bool take_value(std::string_view& in, T& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

// Pages of memory the helper holds, its share of mapped files included; 0 when unknown.
size_t resident_bytes() {
  char buf[128];
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long size = 0, resident = 0;
  if (std::sscanf(buf, "%lu %lu", &size, &resident) != 2) return 0;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// What the helper may hold before it lets go of what it read and starts afresh between two
// units: the debug information of the units already named and the tables of the modules it
// read (a separate debug file's compressed sections are held whole once read). It starts
// afresh only when the units after the first since it began have added kHelperGrowth of it:
// a module whose own tables pass the bound would otherwise be read again for each unit.
// One unit is always named whole.
constexpr size_t kHelperResident = size_t{32} << 20;
constexpr size_t kHelperGrowth = size_t{8} << 20;

[[noreturn]] void helper_main(const char* parent) {
  // Ends with the thread that started it, should that go first; and at once if it went already.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != parent) ::_exit(1);
  ::close(3);  // the binary, which the start handed on
  std::string request;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ::_exit(1);
    if (n == 0) break;
    request.append(buf, static_cast<size_t>(n));
    if (request.size() > kMaxRequest) ::_exit(1);
  }
  std::string_view in(request);
  uint32_t nmod = 0;
  if (!take_value(in, nmod)) ::_exit(1);
  struct Module {
    uint64_t bias;
    std::string name;
  };
  std::vector<Module> modules(nmod);
  for (Module& m : modules) {
    uint32_t len = 0;
    if (!take_value(in, m.bias) || !take_value(in, len) || in.size() < len) ::_exit(1);
    m.name.assign(in.substr(0, len));
    in.remove_prefix(len);
  }
  struct Address {
    uint32_t mod;
    uint64_t addr;
    uint64_t unit;
  };
  uint32_t naddr = 0;
  if (!take_value(in, naddr) || in.size() / (sizeof(uint32_t) + sizeof(uint64_t)) < naddr) ::_exit(1);
  std::vector<Address> addrs(naddr);
  for (Address& a : addrs)
    if (!take_value(in, a.mod) || !take_value(in, a.addr)) ::_exit(1);
  // The asker's modules are read from their files at the asker's addresses; its main program
  // is the file this helper was started from.
  auto open_modules = [&modules] {
    auto n = std::make_unique<Namer>();
    for (const Module& m : modules) n->add(m.name.empty() ? "/proc/self/exe" : m.name.c_str(), m.bias);
    n->done();
    n->release_while_reading(true);
    return n;
  };
  std::unique_ptr<Namer> namer = open_modules();
  // Named unit by unit, each unit read once, so that the namer can start afresh between two
  // units when it holds too much; the answer keeps the request's order.
  std::vector<uint32_t> order(naddr);
  std::vector<bool> seen(modules.size());
  for (uint32_t i = 0; i < naddr; ++i) {
    order[i] = i;
    if (addrs[i].mod >= modules.size()) continue;
    addrs[i].unit = namer->unit_of(static_cast<uintptr_t>(addrs[i].addr));
    // A module's first address reads its address ranges table and the header of every unit.
    if (!seen[addrs[i].mod]) namer->release();
    seen[addrs[i].mod] = true;
  }
  std::stable_sort(order.begin(), order.end(), [&addrs](uint32_t x, uint32_t y) {
    return std::tie(addrs[x].mod, addrs[x].unit) < std::tie(addrs[y].mod, addrs[y].unit);
  });
  std::vector<std::string> records(naddr);
  RawFrame raw[kMaxInlined];
  auto put = [](std::string& out, const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto put_text = [&put](std::string& out, const char* text) {
    const uint32_t len = text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text));
    put(out, len);
    out.append(text == nullptr ? "" : text, len);
  };
  size_t floor = 0;  // what the helper held after the first unit since its reading began
  for (size_t k = 0; k < order.size(); ++k) {
    const Address& a = addrs[order[k]];
    if (k > 0 && (addrs[order[k - 1]].mod != a.mod || addrs[order[k - 1]].unit != a.unit)) {
      namer->release();  // the pages of the unit named last
      const size_t held = resident_bytes();
      if (floor == 0) {
        floor = held;
      } else if (held > kHelperResident && held > floor + kHelperGrowth) {
        namer.reset();
        ::malloc_trim(0);
        namer = open_modules();
        floor = 0;
        for (size_t j = k; j < order.size() && addrs[order[j]].mod == a.mod && addrs[order[j]].unit == a.unit; ++j)
          if (a.mod < modules.size()) namer->unit_of(static_cast<uintptr_t>(addrs[order[j]].addr));
        namer->release();
      }
    }
    int n = 1;
    raw[0] = RawFrame{nullptr, nullptr, 0};
    if (a.mod < modules.size()) n = namer->lookup(static_cast<uintptr_t>(a.addr), raw);
    std::string& r = records[order[k]];
    put(r, static_cast<uint32_t>(n));
    for (int f = 0; f < n; ++f) {
      char* d = raw[f].function != nullptr ? demangle_malloced(raw[f].function) : nullptr;
      put(r, static_cast<int32_t>(raw[f].line));
      put_text(r, d != nullptr ? d : raw[f].function);
      put_text(r, raw[f].file);
      std::free(d);
    }
  }
  PipeWriter w(1);
  for (const std::string& r : records)
    if (!w.put(r.data(), r.size())) ::_exit(1);
  ::_exit(w.flush() ? 0 : 1);
}

// The hidden mode, recognised before anything of the program's own runs: before its static
// initialisers (priority 101 comes first) and before main, so that no option is parsed, no
// lock taken and no thread started in the helper. Every program that can symbolise links this
// file, test programs too, and so has the mode. The C library hands constructors of the main
// program the command line. Otherwise the binary is opened while nothing has replaced it.
__attribute__((constructor(101))) void symbolizer_entry(int argc, char** argv, char**) {
  if (argc == 3 && argv != nullptr && std::strcmp(argv[1], kHelperFlag) == 0) helper_main(argv[2]);
  if (kInProcess) return;
  // Kept above the standard descriptors: a program started with one of them closed would
  // get the binary there, and the helper's start, which puts the socket on 0 and 1 before it
  // hands the binary on as 3, would then hand on the socket in its place. A start-up that
  // points a closed standard descriptor at /dev/null would replace it as well.
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fd > 2) {
    g_exe_fd = fd;
    return;
  }
  g_exe_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
}

// --- the parent -----------------------------------------------------------------------------

// The helper's answer taken as it comes: an address's frames as soon as its record is whole,
// so that only a record's part is ever held. Complete once every address has its record,
// without waiting for the end of the stream.
class Answer {
 public:
  Answer(const std::vector<uintptr_t>& addrs, std::vector<std::vector<Frame>>& out) : addrs_(addrs), out_(out) {}

  // False when the bytes make no answer.
  bool feed(std::string_view bytes) {
    received_ += bytes.size();
    if (received_ > kMaxAnswer) return false;
    pending_.append(bytes);
    std::string_view in(pending_);
    while (next_ < addrs_.size()) {
      std::vector<Frame> frames;
      std::string_view rest = in;
      int r = record(rest, addrs_[next_], frames);
      if (r < 0) return false;
      if (r == 0) break;
      out_[next_++] = std::move(frames);
      in = rest;
    }
    pending_.erase(0, pending_.size() - in.size());
    return true;
  }
  bool complete() const { return next_ == addrs_.size(); }

 private:
  // 1 with the record taken from `in`, 0 when it is not whole yet, -1 when it is malformed.
  static int record(std::string_view& in, uintptr_t pc, std::vector<Frame>& frames) {
    uint32_t n;
    if (!take(in, &n, sizeof n)) return 0;
    if (n == 0 || n > static_cast<uint32_t>(kMaxInlined)) return -1;
    frames.resize(n);
    for (Frame& f : frames) {
      int32_t line;
      f.pc = pc;
      if (!take(in, &line, sizeof line) || !text(in, f.function) || !text(in, f.file)) return 0;
      f.line = line;
    }
    return 1;
  }
  static bool take(std::string_view& in, void* p, size_t n) {
    if (in.size() < n) return false;
    std::memcpy(p, in.data(), n);
    in.remove_prefix(n);
    return true;
  }
  static bool text(std::string_view& in, std::string& s) {
    uint32_t n;
    if (!take(in, &n, sizeof n) || in.size() < n) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  }

  const std::vector<uintptr_t>& addrs_;
  std::vector<std::vector<Frame>>& out_;
  std::string pending_;
  size_t next_ = 0;
  size_t received_ = 0;
};

// Reads the helper's answer until it is complete, the stream ends, the answer goes wrong or
// grows past kMaxAnswer, or the wait is over; true in the first two cases, where the helper ends by
// itself.
bool read_answer(int fd, std::chrono::milliseconds wait, Answer& answer) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  while (!answer.complete()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!answer.feed(std::string_view(buf, static_cast<size_t>(n)))) return false;
  }
  return true;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The modules of this process that hold code: name (empty for the main program), load bias and
// the ranges of their loaded segments.
struct Loaded {
  std::string name;
  uintptr_t bias;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
};

std::vector<Loaded> loaded_modules() {
  std::vector<Loaded> out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* v = static_cast<std::vector<Loaded>*>(data);
        Loaded l{info->dlpi_name != nullptr ? info->dlpi_name : "", info->dlpi_addr, {}};
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const uintptr_t at = info->dlpi_addr + ph.p_vaddr;
          l.ranges.emplace_back(at, at + ph.p_memsz);
        }
        v->push_back(std::move(l));
        return 0;
      },
      &out);
  // Only the first entry without a name is the main program; a later one (a vDSO without its
  // name) must not be taken for it.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].name.empty()) out[i].name = "[unnamed]";
  return out;
}

std::string request_for(const std::vector<uintptr_t>& addrs) {
  const std::vector<Loaded> mods = loaded_modules();
  std::vector<uint32_t> index(mods.size(), kNoModule);
  std::string mod_part, addr_part;
  uint32_t nmod = 0;
  auto put = [](std::string& out, const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (uintptr_t a : addrs) {
    uint32_t mod = kNoModule;
    for (size_t i = 0; i < mods.size() && mod == kNoModule; ++i) {
      for (const auto& [lo, hi] : mods[i].ranges) {
        if (a < lo || a >= hi) continue;
        if (index[i] == kNoModule) {
          index[i] = nmod++;
          put(mod_part, static_cast<uint64_t>(mods[i].bias));
          put(mod_part, static_cast<uint32_t>(mods[i].name.size()));
          mod_part += mods[i].name;
        }
        mod = index[i];
        break;
      }
    }
    put(addr_part, mod);
    put(addr_part, static_cast<uint64_t>(a));
  }
  std::string out;
  put(out, nmod);
  out += mod_part;
  put(out, static_cast<uint32_t>(addrs.size()));
  out += addr_part;
  return out;
}

// Sends the whole request by the deadline; false when the helper stopped reading.
bool send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ::shutdown(fd, SHUT_WR) == 0;
}

// Starts the helper on one end of a socket pair: its standard input and output; standard error
// goes nowhere, and no other descriptor of this process goes with it but the binary, as fd 3,
// which the helper is started from.
pid_t spawn_helper(int end) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  sigset_t none;
  sigemptyset(&none);
  const std::string parent = std::to_string(::getpid());
  char arg0[] = "qz-symbolize";
  char* argv[] = {arg0, const_cast<char*>(kHelperFlag), const_cast<char*>(parent.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn_file_actions_adddup2(&fa, end, 0) == 0 && posix_spawn_file_actions_adddup2(&fa, end, 1) == 0 &&
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&fa, g_exe_fd, 3) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&fa, 4) == 0 &&
      posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK) == 0) {
    if (::posix_spawn(&pid, "/proc/self/fd/3", &fa, &attr, argv, environ) != 0) pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The frames of each address as the helper names them; an address it did not answer keeps no
// frames.
std::vector<std::vector<Frame>> ask_helper(const std::vector<uintptr_t>& addrs, std::chrono::milliseconds wait) {
  std::vector<std::vector<Frame>> out(addrs.size());
  if (g_exe_fd < 0) return out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string request = request_for(addrs);
  Answer answer(addrs, out);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return out;
  const pid_t pid = spawn_helper(fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return out;
  }
  bool by_itself = send_all(fds[0], request, deadline);
  if (by_itself) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    by_itself = read_answer(fds[0], std::max(left, std::chrono::milliseconds(0)), answer);
  }
  ::close(fds[0]);
  // A helper that is still working or stuck is ended; it keeps its pid until reaped here.
  if (!by_itself) ::kill(pid, SIGKILL);
  reap(pid);
  return out;
}

// Addresses named already. Return addresses of stacks, so that a task that panics again and
// again (the restart runner logs every panic's stack) costs one helper, not one per panic;
// and a profile's addresses, nearly all of which come again in the next period's profile,
// so that a profile starts a helper (which reads the debug information afresh: seconds of
// CPU and a few hundred MB for the agent's binary) only for addresses it has not seen. Each
// bounded, and emptied when full: 4 MiB holds the names of several thousand addresses, many
// times the few hundred to two thousand of one of the agent's profiles.
constexpr size_t kStackCacheBytes = size_t{64} << 10;
constexpr size_t kBatchCacheBytes = size_t{4} << 20;

class Named {
 public:
  explicit Named(size_t bound) : bound_(bound) {}
  // The frames known of each address; empty for the others.
  std::vector<std::vector<Frame>> find(const std::vector<uintptr_t>& addrs) {
    std::vector<std::vector<Frame>> out(addrs.size());
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < addrs.size(); ++i) {
      auto it = frames_.find(addrs[i]);
      if (it != frames_.end()) out[i] = it->second;
    }
    return out;
  }
  void add(uintptr_t addr, const std::vector<Frame>& fs) {
    size_t size = 64;
    for (const Frame& f : fs) size += sizeof(Frame) + f.function.size() + f.file.size();
    if (size > bound_) return;
    std::lock_guard<std::mutex> l(mu_);
    if (bytes_ + size > bound_) {
      frames_.clear();
      bytes_ = 0;
    }
    if (frames_.emplace(addr, fs).second) bytes_ += size;
  }

 private:
  const size_t bound_;
  std::mutex mu_;
  std::unordered_map<uintptr_t, std::vector<Frame>> frames_;
  size_t bytes_ = 0;
};

enum class Use { kStack, kBatch };

Named& named(Use use) {
  // Never destroyed: other threads may symbolise at exit.
  static auto* stacks = new Named(kStackCacheBytes);
  static auto* batches = new Named(kBatchCacheBytes);
  return use == Use::kStack ? *stacks : *batches;
}

std::vector<std::vector<Frame>> symbolize_in_helper(const std::vector<uintptr_t>& addrs, Use use) {
  Named& known = named(use);
  std::vector<std::vector<Frame>> out = known.find(addrs);
  std::vector<uintptr_t> missing;
  std::vector<size_t> missing_at;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (!out[i].empty()) continue;
    missing.push_back(addrs[i]);
    missing_at.push_back(i);
  }
  if (missing.empty()) return out;
  std::vector<std::vector<Frame>> got = ask_helper(missing, use == Use::kStack ? kStackWait : kBatchWait);
  for (size_t k = 0; k < missing.size(); ++k) {
    std::vector<Frame>& fs = out[missing_at[k]];
    if (got[k].empty()) {
      fs.push_back(Frame{missing[k], {}, {}, 0});  // not answered: unnamed, and asked again next time
      continue;
    }
    known.add(missing[k], got[k]);
    fs = std::move(got[k]);
  }
  return out;
}

}  // namespace

std::vector<uintptr_t> capture_stack(int skip, int max) {
  std::vector<void*> buf(static_cast<size_t>(max + skip + 1));
  int n = ::backtrace(buf.data(), static_cast<int>(buf.size()));
  std::vector<uintptr_t> out;
  for (int i = skip + 1; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(buf[static_cast<size_t>(i)]));
  return out;
}

std::vector<std::vector<Frame>> symbolize_each(const std::vector<uintptr_t>& addrs) {
  return kInProcess ? symbolize_in_process(addrs) : symbolize_in_helper(addrs, Use::kBatch);
}

std::vector<Frame> symbolize(const std::vector<uintptr_t>& pcs) {
  // Return addresses point after the call, often at code of the next line or of the next
  // function (a call that does not return is a function's last instruction); the call
  // instruction itself is looked up.
  std::vector<uintptr_t> at(pcs);
  for (uintptr_t& a : at) a -= 1;
  std::vector<Frame> out;
  std::vector<std::vector<Frame>> each = kInProcess ? symbolize_in_process(at) : symbolize_in_helper(at, Use::kStack);
  for (size_t i = 0; i < each.size(); ++i) {
    for (Frame& f : each[i]) {
      f.pc = pcs[i];
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::string format_frames(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& f : frames) {
    out += f.function.empty() ? "??" : f.function;
    out += "\n\t";
    out += f.file.empty() ? "??" : f.file;
    out += ":";
    out += std::to_string(f.line);
    out += "\n";
  }
  return out;
}

std::string current_stack_text(int skip) { return format_frames(symbolize(capture_stack(skip + 1))); }

}  // namespace qz::kit
