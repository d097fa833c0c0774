/*
 * Converts multicast DNS messages between the Message structure and their bytes on the wire.
 * encode writes the header counts and then the sections through Writer, with names in full; decode
 * reads them in the same order through Reader, which also accepts compressed names. Both use one
 * text form for names, where split_name undoes the escapes that escape_label adds. A failure on
 * either side gives up the whole message.
 */
#include "mdns/dns.hpp"
#include "core/ascii_text.hpp"

#include <fmt/format.h>

namespace corvane::mdns {

namespace {

// Appends in network byte order. A failed write leaves its bytes behind, so the buffer has to be
// dropped after an error.
class Writer {
 public:
  std::vector<std::uint8_t> out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Writes a length byte and the bytes of each label, then a zero. "a.local" becomes 1 a 5 local
  // 0, nine bytes; total starts at 1 to count that zero.
  Result<void, std::string> name(std::string_view n) {
    auto labels = split_name(n);
    if (!labels) return Err(labels.error());
    std::size_t total = 1;
    for (const auto& l : *labels) {
      total += l.size() + 1;
      u8(static_cast<std::uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    if (total > 255) return Err(fmt::format("name too long: {}", n));
    u8(0);
    return {};
  }
};

// Once a read runs past the end, ok() stays false and missing integer bytes read as zero. Callers
// can therefore read several fields and check once before using them.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) {
    if (pos_ + n > b_.size()) {
      ok_ = false;
      pos_ = b_.size();
      return;
    }
    pos_ += n;
  }
  std::uint8_t u8() {
    if (pos_ + 1 > b_.size()) {
      ok_ = false;
      return 0;
    }
    return b_[pos_++];
  }
  std::uint16_t u16() {
    // Read in its own statement because C++ does not fix the order in which the two sides of | are
    // evaluated.
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // A name at the current position, following compression pointers.
  std::string name() {
    std::string out;
    // p walks the name and may jump about the message, while pos_ ends up just after the ending
    // zero or, in a compressed name, after the first pointer.
    std::size_t p = pos_;
    bool jumped = false;
    int hops = 0;
    std::size_t total = 0;
    for (;;) {
      if (p >= b_.size()) {
        ok_ = false;
        return {};
      }
      const std::uint8_t len = b_[p];
      if ((len & 0xC0) == 0xC0) {
        // Pointers can form a loop; the 65th jump fails the read and so ends it.
        if (p + 1 >= b_.size() || ++hops > 64) {
          ok_ = false;
          return {};
        }
        // The low 14 bits are an offset from the start of the message: C0 0C points to byte 12.
        const std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | b_[p + 1]);
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) {
        ok_ = false;
        return {};
      }
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        if (out.empty()) out.push_back('.');
        return out;
      }
      if (p + 1 + len > b_.size()) {
        ok_ = false;
        return {};
      }
      total += len + 1;
      if (total > 255) {
        ok_ = false;
        return {};
      }
      out += escape_label(std::string_view(reinterpret_cast<const char*>(b_.data() + p + 1), len));
      out += '.';
      p += 1 + len;
    }
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (pos_ + n > b_.size()) {
      ok_ = false;
      pos_ = b_.size();
      return {};
    }
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const std::uint8_t> all() const { return b_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

Result<void, std::string> encode_rdata_into(Writer& w, const Record& r) {
  switch (r.type) {
    case kTypeA:
      w.out.insert(w.out.end(), r.a.begin(), r.a.end());
      break;
    case kTypePtr:
      if (auto n = w.name(r.target); !n) return n;
      break;
    case kTypeSrv:
      w.u16(0);  // priority
      w.u16(0);  // weight
      w.u16(r.port);
      if (auto n = w.name(r.target); !n) return n;
      break;
    case kTypeTxt:
      // TXT data may not be empty, so an empty list is written as one empty string; decode_record
      // drops empty strings, which gives the empty list again.
      if (r.txt.empty()) w.u8(0);
      for (const auto& s : r.txt) {
        if (s.size() > 255) return Err(std::string("TXT string longer than 255 bytes"));
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.out.insert(w.out.end(), s.begin(), s.end());
      }
      break;
    default:
      w.out.insert(w.out.end(), r.raw.begin(), r.raw.end());
      break;
  }
  return {};
}

Result<void, std::string> encode_record(Writer& w, const Record& r) {
  if (auto n = w.name(r.name); !n) return n;
  w.u16(r.type);
  // The top bit of the class carries the cache-flush flag: class 1 with the flag goes out as 80
  // 01.
  w.u16(static_cast<std::uint16_t>(r.klass | (r.cache_flush ? 0x8000 : 0)));
  w.u32(r.ttl);
  // The data length is not known yet: two bytes are held here and filled in afterwards. 300 bytes
  // of data give 01 2C.
  const std::size_t len_at = w.out.size();
  w.u16(0);
  const std::size_t start = w.out.size();
  if (auto e = encode_rdata_into(w, r); !e) return e;
  const std::size_t len = w.out.size() - start;
  if (len > 0xFFFF) return Err(std::string("record data too long"));
  w.out[len_at] = static_cast<std::uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<std::uint8_t>(len);
  return {};
}

// Returns false for a malformed record, and out may then be partly filled. The fixed fields are
// read first and checked together.
bool decode_record(Reader& r, Record& out) {
  out.name = r.name();
  out.type = r.u16();
  const std::uint16_t klass = r.u16();
  out.klass = klass & 0x7FFF;
  out.cache_flush = (klass & 0x8000) != 0;
  out.ttl = r.u32();
  const std::uint16_t len = r.u16();
  if (!r.ok()) return false;
  const std::size_t end = r.pos() + len;
  if (end > r.all().size()) return false;
  switch (out.type) {
    case kTypeA: {
      if (len != 4) return false;
      auto b = r.bytes(4);
      std::copy(b.begin(), b.end(), out.a.begin());
      break;
    }
    case kTypePtr:
      out.target = r.name();
      break;
    case kTypeSrv:
      r.u16();
      r.u16();
      out.port = r.u16();
      out.target = r.name();
      break;
    case kTypeTxt:
      while (r.ok() && r.pos() < end) {
        const std::uint8_t n = r.u8();
        auto b = r.bytes(n);
        if (n > 0) out.txt.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      break;
    default: {
      auto b = r.bytes(len);
      out.raw.assign(b.begin(), b.end());
      break;
    }
  }
  // A string or name may run past the declared data and still lie inside the message; this catches
  // it. Leftover bytes are then skipped so that the next record starts at the declared end.
  if (!r.ok() || r.pos() > end) return false;
  r.skip(end - r.pos());
  return r.ok();
}

}  // namespace

// "My\.Printer.local." gives "My.Printer" and "local"; the last dot is optional. A backslash takes
// the next character as it is, so decimal escapes such as \032 are not decoded. A leading dot or
// two in a row are errors.
Result<std::vector<std::string>, std::string> split_name(std::string_view name) {
  std::vector<std::string> labels;
  if (name == "." || name.empty()) return labels;
  std::string cur;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      cur += name[++i];
    } else if (c == '.') {
      if (cur.empty()) return Err(fmt::format("empty label in {}", name));
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) labels.push_back(std::move(cur));
  for (const auto& l : labels) {
    if (l.size() > 63) return Err(fmt::format("label longer than 63 bytes in {}", name));
  }
  return labels;
}

// Keeps a dot inside a label apart from the dots between labels once the labels are joined as
// text.
std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Ignores ASCII case but not the ending: "a.local" and "a.local." differ, so both names need the
// same form.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

Result<std::vector<std::uint8_t>, std::string> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto n = w.name(q.name); !n) return Err(n.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto e = encode_record(w, r); !e) return Err(e.error());
    }
  }
  return std::move(w.out);
}

Result<std::vector<std::uint8_t>, std::string> encode_rdata(const Record& record) {
  Writer w;
  if (auto e = encode_rdata_into(w, record); !e) return Err(e.error());
  return std::move(w.out);
}

// The counts come from the sender, so nothing is reserved from them; an overstated count fails at
// the first read past the end. Bytes after the last record are ignored.
Result<Message, std::string> decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  const std::uint16_t qd = r.u16();
  const std::uint16_t an = r.u16();
  const std::uint16_t ns = r.u16();
  const std::uint16_t ar = r.u16();
  if (!r.ok()) return Err(std::string("truncated header"));
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.name = r.name();
    q.type = r.u16();
    const std::uint16_t klass = r.u16();
    if (!r.ok()) return Err(std::string("truncated question"));
    q.klass = klass & 0x7FFF;
    q.unicast_response = (klass & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  const std::array<std::pair<std::uint16_t, std::vector<Record>*>, 3> sections = {
      {{an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}}};
  for (auto [count, list] : sections) {
    for (std::uint16_t i = 0; i < count; ++i) {
      Record rec;
      if (!decode_record(r, rec)) return Err(std::string("malformed record"));
      list->push_back(std::move(rec));
    }
  }
  return m;
}

}  // namespace corvane::mdns
