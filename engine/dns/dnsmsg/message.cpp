/*
 * Converts DNS messages between the Message structures and their wire form, prints records as
 * text, and edits messages (EDNS, replies, truncation, client subnet). Packing runs from PackImpl
 * through PackRR to PackRData, all appending to one Writer, whose table of name offsets lets later
 * names point at earlier ones. Unpacking mirrors this with one Reader whose position moves through
 * header, questions and the three record sections in wire order. Names are held as escaped text,
 * so ParseLabels and AppendLabelText must stay inverse to each other. The OPT record shares state
 * with the header: it carries the upper bits of the response code, which packing splits off and
 * unpacking joins again.
 */
#include "engine/dns/dnsmsg/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace bk::dnsmsg {

namespace {

// Counts the length byte of each label and the final zero byte, which is why both wire counters
// start at 1.
constexpr std::size_t kMaxNameWire = 255;
constexpr std::size_t kMaxLabel = 63;
constexpr int kMaxPointerHops = 126;

struct TypeName {
  std::uint16_t t;
  const char* name;
};
// Searched from the front by TypeString; a type without a row is printed as its number.
constexpr TypeName kTypeNames[] = {
    {type::kA, "A"},         {type::kNS, "NS"},       {type::kCNAME, "CNAME"}, {type::kSOA, "SOA"},
    {type::kPTR, "PTR"},     {type::kMX, "MX"},       {type::kTXT, "TXT"},     {type::kAAAA, "AAAA"},
    {type::kSRV, "SRV"},     {type::kDNAME, "DNAME"}, {type::kOPT, "OPT"},     {type::kSVCB, "SVCB"},
    {type::kHTTPS, "HTTPS"}, {type::kANY, "ANY"},     {0, "None"},             {13, "HINFO"},
    {43, "DS"},              {46, "RRSIG"},           {47, "NSEC"},            {48, "DNSKEY"},
    {50, "NSEC3"},           {52, "TLSA"},            {99, "SPF"},             {257, "CAA"},
};

// ---- writing ---------------------------------------------------------------

class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) {}
  std::vector<std::uint8_t> out;

  void U8(std::uint8_t v) { out.push_back(v); }
  void U16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  // Overwrites two bytes already written, for lengths that are known only afterwards; at + 1 must
  // lie inside out.
  void PutU16At(std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
  }

  Status Name(std::string_view text, bool compressible);

 private:
  bool compress_;
  // Wire form of a name suffix -> offset of its first label.
  std::unordered_map<std::string, std::uint16_t> names_;
};

// Splits presentation text into wire labels, undoing escapes.
Result<std::vector<std::string>> ParseLabels(std::string_view text) {
  std::vector<std::string> labels;
  // Both spellings of the root give no labels, so Writer::Name emits just the zero byte.
  if (text.empty() || text == ".") return labels;
  std::string cur;
  std::size_t wire = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return Fail("bad escape in domain name");
      char n = text[i + 1];
      // A three-digit escape is a decimal byte value: "\046" gives 0, 4, then 46, a dot. It goes
      // straight into cur, so it stays inside the label and does not split it.
      if (n >= '0' && n <= '9') {
        if (i + 3 >= text.size()) return Fail("bad escape in domain name");
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          char d = text[i + k];
          if (d < '0' || d > '9') return Fail("bad escape in domain name");
          v = v * 10 + (d - '0');
        }
        if (v > 255) return Fail("bad escape in domain name");
        cur.push_back(static_cast<char>(v));
        i += 3;
      } else {
        cur.push_back(n);
        i += 1;
      }
      continue;
    }
    if (c == '.') {
      // Catches a leading dot and doubled dots such as "a..b"; the lone "." has already returned.
      if (cur.empty()) return Fail(fmt::format("empty label in domain name {:?}", std::string(text)));
      if (cur.size() > kMaxLabel) return Fail("domain label longer than 63 bytes");
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  // The last label of a name without a trailing dot. "a.test" and "a.test." therefore give the
  // same labels and the same wire size: 1 + 2 + 5 = 8 bytes.
  if (!cur.empty()) {
    if (cur.size() > kMaxLabel) return Fail("domain label longer than 63 bytes");
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxNameWire) return Fail("domain name longer than 255 bytes");
  return labels;
}

// Changes A to Z alone, independent of locale; other bytes, including those above 127, stay as
// they are.
std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

Status Writer::Name(std::string_view text, bool compressible) {
  BK_TRY(auto labels, ParseLabels(text));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string key;
    // Offsets are recorded only when compressing, and only while they fit the 14 bits of a
    // pointer.
    if (compress_) {
      for (std::size_t j = i; j < labels.size(); ++j) {
        // The length bytes keep different splits apart: a single label holding an escaped dot,
        // "a\.b", must not match the two labels "a" and "b".
        key.push_back(static_cast<char>(labels[j].size()));
        key += labels[j];  // exact case: a pointer must not change what a name reads as
      }
      if (compressible) {
        auto it = names_.find(key);
        if (it != names_.end()) {
          // The pointer stands for the rest of the name including its zero byte, so nothing may
          // follow it.
          U16(static_cast<std::uint16_t>(0xC000 | it->second));
          return {};
        }
      }
      // Every name may serve as a target, even when it may not point itself.
      if (out.size() < 0x3FFF) names_.emplace(std::move(key), static_cast<std::uint16_t>(out.size()));
    }
    U8(static_cast<std::uint8_t>(labels[i].size()));
    Bytes(std::span(reinterpret_cast<const std::uint8_t*>(labels[i].data()), labels[i].size()));
  }
  U8(0);
  return {};
}

// Writes the payload without its length, which PackRR fills in. The choice follows the alternative
// held in d, not the record's type number, so the caller must keep the two in step.
Status PackRData(Writer& w, const RData& d) {
  return std::visit(
      [&w](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rdata::Raw>) {
          w.Bytes(v.data);
        } else if constexpr (std::is_same_v<T, rdata::A> || std::is_same_v<T, rdata::AAAA>) {
          w.Bytes(v.addr);
        } else if constexpr (std::is_same_v<T, rdata::Name>) {
          return w.Name(v.target, true);
        } else if constexpr (std::is_same_v<T, rdata::MX>) {
          w.U16(v.preference);
          return w.Name(v.exchange, true);
        } else if constexpr (std::is_same_v<T, rdata::TXT>) {
          for (const auto& s : v.texts) {
            // Each string has a one-byte length; longer text must be split into several strings by
            // the caller.
            if (s.size() > 255) return Fail("TXT string longer than 255 bytes");
            w.U8(static_cast<std::uint8_t>(s.size()));
            w.Bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
          }
        } else if constexpr (std::is_same_v<T, rdata::SOA>) {
          BK_CHECK(w.Name(v.ns, true));
          BK_CHECK(w.Name(v.mbox, true));
          w.U32(v.serial);
          w.U32(v.refresh);
          w.U32(v.retry);
          w.U32(v.expire);
          w.U32(v.minttl);
        } else if constexpr (std::is_same_v<T, rdata::SRV>) {
          w.U16(v.priority);
          w.U16(v.weight);
          w.U16(v.port);
          // Written in full, as is the SVCB target below: a receiver that treats the type as
          // opaque bytes could not follow a pointer in it.
          return w.Name(v.target, false);
        } else if constexpr (std::is_same_v<T, rdata::SVCB>) {
          w.U16(v.priority);
          BK_CHECK(w.Name(v.target, false));
          for (const auto& p : v.params) {
            if (p.value.size() > 0xFFFF) return Fail("SVCB parameter too long");
            w.U16(p.key);
            w.U16(static_cast<std::uint16_t>(p.value.size()));
            w.Bytes(p.value);
          }
        } else if constexpr (std::is_same_v<T, rdata::OPT>) {
          for (const auto& o : v.options) {
            if (o.data.size() > 0xFFFF) return Fail("EDNS option too long");
            w.U16(o.code);
            w.U16(static_cast<std::uint16_t>(o.data.size()));
            w.Bytes(o.data);
          }
        }
        return {};
      },
      d);
}

// The TTL is a separate argument because PackImpl changes it for the OPT record while the message
// itself stays const.
Status PackRR(Writer& w, const RR& rr, std::uint32_t ttl) {
  BK_CHECK(w.Name(rr.name, true));
  w.U16(rr.rtype);
  w.U16(rr.rclass);
  w.U32(ttl);
  // The data length depends on how well its names compress, so a zero is written first and patched
  // later. With len_at 40, an A record ends at 46 and gets 46 - 40 - 2 = 4.
  std::size_t len_at = w.out.size();
  w.U16(0);
  BK_CHECK(PackRData(w, rr.data));
  std::size_t len = w.out.size() - len_at - 2;
  if (len > 0xFFFF) return Fail("resource record data too long");
  w.PutU16At(len_at, static_cast<std::uint16_t>(len));
  return {};
}

// Packs m; record_ends (when given) receives the end offset of every record
// in section order, which truncation uses to cut at an exact size.
Result<std::vector<std::uint8_t>> PackImpl(const Message& m, std::vector<std::size_t>* record_ends) {
  const Header& h = m.header;
  const RR* opt = m.Opt();
  // The header has room for four bits of the code; the upper eight travel in the OPT record, which
  // makes twelve bits the limit checked next.
  if (h.rcode > 0xF && opt == nullptr) return Fail("extended response code needs an OPT record");
  if (h.rcode > 0xFFF) return Fail("response code out of range");
  // Each count is a 16-bit header field, so a larger section would wrap in the casts below.
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.ns.size() > 0xFFFF || m.extra.size() > 0xFFFF)
    return Fail("too many records");
  Writer w(m.compress);
  w.out.reserve(512);
  w.U16(h.id);
  std::uint16_t flags = 0;
  if (h.response) flags |= 1u << 15;
  // The opcode takes bits 11 to 14, between the response bit and the authoritative bit; the mask
  // keeps an oversized value from spilling into bit 15.
  flags |= static_cast<std::uint16_t>((h.opcode & 0xF) << 11);
  if (h.authoritative) flags |= 1u << 10;
  if (h.truncated) flags |= 1u << 9;
  if (h.recursion_desired) flags |= 1u << 8;
  if (h.recursion_available) flags |= 1u << 7;
  if (h.zero) flags |= 1u << 6;
  if (h.authenticated_data) flags |= 1u << 5;
  if (h.checking_disabled) flags |= 1u << 4;
  flags |= h.rcode & 0xF;
  w.U16(flags);
  w.U16(static_cast<std::uint16_t>(m.question.size()));
  w.U16(static_cast<std::uint16_t>(m.answer.size()));
  w.U16(static_cast<std::uint16_t>(m.ns.size()));
  w.U16(static_cast<std::uint16_t>(m.extra.size()));
  for (const auto& q : m.question) {
    BK_CHECK(w.Name(q.name, true));
    w.U16(q.qtype);
    w.U16(q.qclass);
  }
  // This order must match the counts written above and the order Unpack reads in.
  for (const auto* sec : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *sec) {
      std::uint32_t ttl = rr.ttl;
      // Just the OPT record that Opt() returns gets its top TTL byte replaced. Code 16 puts 0 in
      // the header and 1 here, giving a TTL of 0x01000000 plus the old lower 24 bits.
      if (rr.rtype == type::kOPT && &rr == opt)
        ttl = (ttl & 0x00FFFFFFu) | (static_cast<std::uint32_t>(h.rcode >> 4) << 24);
      BK_CHECK(PackRR(w, rr, ttl));
      // Offsets count from the start of the message, so they include the header and questions and
      // can be compared directly with a size limit.
      if (record_ends) record_ends->push_back(w.out.size());
    }
  }
  if (w.out.size() > kMaxMsgSize) return Fail("dns message too large");
  // The explicit move is needed: out is a member of a local, which a return would otherwise copy.
  return std::move(w.out);
}

// ---- reading ---------------------------------------------------------------

class Reader {
 public:
  // Keeps a view, not a copy: the wire bytes must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos = 0;

  // Relies on pos never passing the end of b_; each reading method checks the bounds before it
  // moves pos, otherwise this subtraction would wrap.
  std::size_t Left() const { return b_.size() - pos; }
  Result<std::uint8_t> U8() {
    if (Left() < 1) return Fail("dns message too short");
    return b_[pos++];
  }
  Result<std::uint16_t> U16() {
    if (Left() < 2) return Fail("dns message too short");
    std::uint16_t v = static_cast<std::uint16_t>(b_[pos] << 8 | b_[pos + 1]);
    pos += 2;
    return v;
  }
  Result<std::uint32_t> U32() {
    BK_TRY(auto hi, U16());
    BK_TRY(auto lo, U16());
    return static_cast<std::uint32_t>(hi) << 16 | lo;
  }
  Result<std::vector<std::uint8_t>> Bytes(std::size_t n) {
    if (Left() < n) return Fail("dns message too short");
    std::vector<std::uint8_t> v(b_.begin() + pos, b_.begin() + pos + n);
    pos += n;
    return v;
  }
  Result<std::string> Name();

 private:
  std::span<const std::uint8_t> b_;
};

// Turns label bytes into text that ParseLabels reads back unchanged. A dot inside a label becomes
// "\." so that it does not look like a separator, and a space becomes "\032".
void AppendLabelText(std::string& out, std::span<const std::uint8_t> label) {
  for (std::uint8_t c : label) {
    switch (c) {
      case '.': case '\\': case '"': case '(': case ')': case ';': case '@': case '$':
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c < 0x21 || c > 0x7E) {
          out += fmt::format("\\{:03d}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// Two positions are kept: p follows pointers, while pos stops behind the part stored in place. For
// "mail" plus a pointer at offset 40, p jumps away, but pos becomes 40 + 5 + 2 = 47, where the
// next field starts.
Result<std::string> Reader::Name() {
  std::string out;
  std::size_t p = pos;
  std::size_t wire = 1;
  int hops = 0;
  bool jumped = false;
  while (true) {
    if (p >= b_.size()) return Fail("dns name runs past the message");
    std::uint8_t c = b_[p];
    if (c == 0) {
      if (!jumped) pos = p + 1;
      break;
    }
    if ((c & 0xC0) == 0xC0) {
      if (p + 1 >= b_.size()) return Fail("dns name runs past the message");
      // The lower six bits and the next byte form the offset: 0xC0 0x0C points to 12, the first
      // byte behind the header.
      std::size_t target = static_cast<std::size_t>((c & 0x3F) << 8 | b_[p + 1]);
      // Only backward pointers: forward ones allow loops and are never needed.
      if (target >= p) return Fail("bad compression pointer in dns name");
      // A backward pointer can still land on labels that lead up to it again. This count and the
      // length limit below end such a walk.
      if (++hops > kMaxPointerHops) return Fail("too many compression pointers in dns name");
      // Only the first pointer sets pos; later ones lie in an earlier part of the message.
      if (!jumped) pos = p + 2;
      jumped = true;
      p = target;
      continue;
    }
    // Leaves the top bits 00 for plain labels, so c is at most 63 from here on.
    if ((c & 0xC0) != 0) return Fail("unknown label type in dns name");
    if (p + 1 + c > b_.size()) return Fail("dns name runs past the message");
    // Counts the expanded name, not the bytes it occupies, so pointers cannot build a name beyond
    // the limit.
    wire += c + 1u;
    if (wire > kMaxNameWire) return Fail("dns name longer than 255 bytes");
    AppendLabelText(out, b_.subspan(p + 1, c));
    out.push_back('.');
    p += 1 + c;
  }
  // Every other name already ends with a dot here, so unpacked names come out fully qualified.
  if (out.empty()) out = ".";
  return out;
}

// Reads exactly len bytes for one record. Names may point outside the data, but the in-place bytes
// must end at end; lengths nested in the data are checked against end, not against the message, so
// one record cannot take bytes from the next.
Result<RData> UnpackRData(Reader& r, std::uint16_t t, std::size_t len) {
  std::size_t end = r.pos + len;
  if (r.Left() < len) return Fail("record data runs past the message");
  // Reader::Name knows nothing of len, so this comparison catches both a name that ran past the
  // data and bytes left over behind the last field.
  auto done = [&](RData d) -> Result<RData> {
    if (r.pos != end) return Fail(fmt::format("bad {} record data length", TypeString(t)));
    return d;
  };
  // Empty data is accepted for a typed record and kept as Raw, which packs back to length 0. OPT
  // and TXT go on to their own cases and become empty lists.
  if (len == 0 && t != type::kOPT && t != type::kTXT) return RData(rdata::Raw{});
  switch (t) {
    case type::kA: {
      if (len != 4) return Fail("bad A record data length");
      rdata::A a;
      BK_TRY(auto b, r.Bytes(4));
      std::copy(b.begin(), b.end(), a.addr.begin());
      return RData(a);
    }
    case type::kAAAA: {
      if (len != 16) return Fail("bad AAAA record data length");
      rdata::AAAA a;
      BK_TRY(auto b, r.Bytes(16));
      std::copy(b.begin(), b.end(), a.addr.begin());
      return RData(a);
    }
    case type::kNS: case type::kCNAME: case type::kPTR: case type::kDNAME: {
      BK_TRY(auto n, r.Name());
      return done(rdata::Name{std::move(n)});
    }
    case type::kMX: {
      rdata::MX mx;
      BK_TRY(mx.preference, r.U16());
      BK_TRY(mx.exchange, r.Name());
      return done(std::move(mx));
    }
    case type::kTXT: {
      rdata::TXT txt;
      while (r.pos < end) {
        BK_TRY(auto n, r.U8());
        // With 3 bytes left after the length byte, n = 3 passes and n = 4 fails.
        if (r.pos + n > end) return Fail("bad TXT record data length");
        BK_TRY(auto b, r.Bytes(n));
        txt.texts.emplace_back(b.begin(), b.end());
      }
      return done(std::move(txt));
    }
    case type::kSOA: {
      rdata::SOA s;
      BK_TRY(s.ns, r.Name());
      BK_TRY(s.mbox, r.Name());
      BK_TRY(s.serial, r.U32());
      BK_TRY(s.refresh, r.U32());
      BK_TRY(s.retry, r.U32());
      BK_TRY(s.expire, r.U32());
      BK_TRY(s.minttl, r.U32());
      return done(std::move(s));
    }
    case type::kSRV: {
      rdata::SRV s;
      BK_TRY(s.priority, r.U16());
      BK_TRY(s.weight, r.U16());
      BK_TRY(s.port, r.U16());
      BK_TRY(s.target, r.Name());
      return done(std::move(s));
    }
    case type::kSVCB: case type::kHTTPS: {
      rdata::SVCB s;
      BK_TRY(s.priority, r.U16());
      BK_TRY(s.target, r.Name());
      // If the target name already ran past end, the loop is skipped and done reports the bad
      // length.
      while (r.pos < end) {
        SvcParam p;
        BK_TRY(p.key, r.U16());
        BK_TRY(auto n, r.U16());
        if (r.pos + n > end) return Fail("bad SVCB parameter length");
        BK_TRY(p.value, r.Bytes(n));
        s.params.push_back(std::move(p));
      }
      return done(std::move(s));
    }
    case type::kOPT: {
      rdata::OPT o;
      while (r.pos < end) {
        EdnsOption e;
        BK_TRY(e.code, r.U16());
        BK_TRY(auto n, r.U16());
        // An option header that straddles end leaves pos beyond it, so this test fails even when n
        // is 0.
        if (r.pos + n > end) return Fail("bad EDNS option length");
        BK_TRY(e.data, r.Bytes(n));
        o.options.push_back(std::move(e));
      }
      return done(std::move(o));
    }
    // Types without a case keep their bytes untouched, so packing the record again gives the same
    // data.
    default: {
      BK_TRY(auto b, r.Bytes(len));
      return RData(rdata::Raw{std::move(b)});
    }
  }
}

// The fields are read in wire order, and the type must be known before the data. For an OPT record
// the class is a UDP size and the TTL holds flags; both are stored as plain numbers here.
Result<RR> UnpackRR(Reader& r) {
  RR rr;
  BK_TRY(rr.name, r.Name());
  BK_TRY(rr.rtype, r.U16());
  BK_TRY(rr.rclass, r.U16());
  BK_TRY(rr.ttl, r.U32());
  BK_TRY(auto len, r.U16());
  BK_TRY(rr.data, UnpackRData(r, rr.rtype, len));
  return rr;
}

std::string AddrText4(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string AddrText6(const std::array<std::uint8_t, 16>& a) {
  // RFC 5952: longest run of two or more zero groups becomes "::".
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The strict comparison keeps the first of two equal runs. Groups 2001 db8 0 0 1 0 0 1 have runs
  // of two at index 2 and 5, so the text is "2001:db8::1:0:0:1".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment skips the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon; the address with only its last group
    // set to 1 becomes "::1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// Unlike in names, a space stays literal because the text is quoted. Bytes above 0x7E are escaped
// one by one, so a two-byte UTF-8 character such as 0xC3 0xA9 prints as "\195\169".
std::string QuoteText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7E) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// ---- public ------------------------------------------------------------------

std::string TypeString(std::uint16_t t) {
  for (const auto& n : kTypeNames)
    if (n.t == t) return n.name;
  return fmt::format("TYPE{}", t);
}

std::string ClassString(std::uint16_t c) {
  switch (c) {
    case 1: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default: return fmt::format("CLASS{}", c);
  }
}

std::string RcodeString(std::uint16_t r) {
  static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                       "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  // The code is the array index, so the order of kNames matters; 16 lies outside the table and is
  // handled on its own.
  if (r < std::size(kNames)) return kNames[r];
  if (r == 16) return "BADVERS";
  return fmt::format("RCODE{}", r);
}

// The value is a run of length-prefixed strings: 2 "h2" 2 "h3" gives two entries. A zero length or
// one that passes the end rejects the whole value, while an empty value gives an empty list. The
// key is not checked, so the caller must pick the right parameter.
std::optional<std::vector<std::string>> SvcAlpn(const SvcParam& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.value.size()) {
    std::size_t n = p.value[i];
    if (n == 0 || i + 1 + n > p.value.size()) return std::nullopt;
    out.emplace_back(p.value.begin() + static_cast<long>(i) + 1, p.value.begin() + static_cast<long>(i + 1 + n));
    i += 1 + n;
  }
  return out;
}

// Addresses are packed back to back, so 8 bytes give two and 6 bytes give nullopt. An empty value
// gives an empty list; as with SvcAlpn, the key is left to the caller.
std::optional<std::vector<std::array<std::uint8_t, 4>>> SvcIpv4Hint(const SvcParam& p) {
  if (p.value.size() % 4 != 0) return std::nullopt;
  std::vector<std::array<std::uint8_t, 4>> out(p.value.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(p.value.begin() + static_cast<long>(4 * i), 4, out[i].begin());
  return out;
}

std::optional<std::vector<std::array<std::uint8_t, 16>>> SvcIpv6Hint(const SvcParam& p) {
  if (p.value.size() % 16 != 0) return std::nullopt;
  std::vector<std::array<std::uint8_t, 16>> out(p.value.size() / 16);
  for (std::size_t i = 0; i < out.size(); ++i)
    std::copy_n(p.value.begin() + static_cast<long>(16 * i), 16, out[i].begin());
  return out;
}

// The name is stored as given, with no dot added as Query does. It packs the same either way, but
// comparing it as text with an unpacked name needs the trailing dot.
RR RR::MakeA(std::string name, std::uint32_t ttl, std::array<std::uint8_t, 4> a) {
  return RR{std::move(name), type::kA, kClassINET, ttl, rdata::A{a}};
}
RR RR::MakeAAAA(std::string name, std::uint32_t ttl, std::array<std::uint8_t, 16> a) {
  return RR{std::move(name), type::kAAAA, kClassINET, ttl, rdata::AAAA{a}};
}
RR RR::MakeCNAME(std::string name, std::uint32_t ttl, std::string target) {
  return RR{std::move(name), type::kCNAME, kClassINET, ttl, rdata::Name{std::move(target)}};
}
RR RR::MakeTXT(std::string name, std::uint32_t ttl, std::vector<std::string> texts) {
  return RR{std::move(name), type::kTXT, kClassINET, ttl, rdata::TXT{std::move(texts)}};
}

std::string RR::String() const {
  std::string out = fmt::format("{}\t{}\t{}\t{}\t", name, ttl, ClassString(rclass), TypeString(rtype));
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rdata::Raw>) {
          // The generic notation for unknown data: a byte count, then hex, as in "\# 4 0a000001".
          out += fmt::format("\\# {}", v.data.size());
          if (!v.data.empty()) out.push_back(' ');
          for (auto b : v.data) out += fmt::format("{:02x}", b);
        } else if constexpr (std::is_same_v<T, rdata::A>) {
          out += AddrText4(v.addr);
        } else if constexpr (std::is_same_v<T, rdata::AAAA>) {
          out += AddrText6(v.addr);
        } else if constexpr (std::is_same_v<T, rdata::Name>) {
          out += v.target;
        } else if constexpr (std::is_same_v<T, rdata::MX>) {
          out += fmt::format("{} {}", v.preference, v.exchange);
        } else if constexpr (std::is_same_v<T, rdata::TXT>) {
          for (std::size_t i = 0; i < v.texts.size(); ++i) {
            if (i) out.push_back(' ');
            out += QuoteText(v.texts[i]);
          }
        } else if constexpr (std::is_same_v<T, rdata::SOA>) {
          out += fmt::format("{} {} {} {} {} {} {}", v.ns, v.mbox, v.serial, v.refresh, v.retry, v.expire, v.minttl);
        } else if constexpr (std::is_same_v<T, rdata::SRV>) {
          out += fmt::format("{} {} {} {}", v.priority, v.weight, v.port, v.target);
        } else if constexpr (std::is_same_v<T, rdata::SVCB>) {
          out += fmt::format("{} {}", v.priority, v.target);
          // Prints the key number and value size, not the value, so this text cannot be parsed
          // back into the record.
          for (const auto& p : v.params) out += fmt::format(" key{}={}B", p.key, p.value.size());
        } else if constexpr (std::is_same_v<T, rdata::OPT>) {
          out += fmt::format("; {} options", v.options.size());
        }
      },
      data);
  return out;
}

Result<std::vector<std::uint8_t>> Message::Pack() const { return PackImpl(*this, nullptr); }

// Packs the whole message to measure it, so it costs as much as Pack and fails whenever Pack does.
Result<std::size_t> PackedLen(const Message& m) {
  BK_TRY(auto b, m.Pack());
  return b.size();
}

// The four counts are read first and then steer the loops. The first failure drops the partly
// filled message, and bytes behind the last counted record are ignored.
Result<Message> Message::Unpack(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderSize) return Fail("dns message too short");
  Reader r(wire);
  Message m;
  Header& h = m.header;
  BK_TRY(h.id, r.U16());
  BK_TRY(auto flags, r.U16());
  h.response = flags & (1u << 15);
  h.opcode = static_cast<std::uint8_t>((flags >> 11) & 0xF);
  h.authoritative = flags & (1u << 10);
  h.truncated = flags & (1u << 9);
  h.recursion_desired = flags & (1u << 8);
  h.recursion_available = flags & (1u << 7);
  h.zero = flags & (1u << 6);
  h.authenticated_data = flags & (1u << 5);
  h.checking_disabled = flags & (1u << 4);
  h.rcode = flags & 0xF;
  BK_TRY(auto qd, r.U16());
  BK_TRY(auto an, r.U16());
  BK_TRY(auto nsc, r.U16());
  BK_TRY(auto ar, r.U16());
  // Counts are bounded by the bytes present: each entry needs at least 5.
  if (static_cast<std::size_t>(qd) * 5 > r.Left()) return Fail("dns message too short for its questions");
  for (int i = 0; i < qd; ++i) {
    Question q;
    BK_TRY(q.name, r.Name());
    BK_TRY(q.qtype, r.U16());
    BK_TRY(q.qclass, r.U16());
    m.question.push_back(std::move(q));
  }
  auto section = [&r](std::vector<RR>& out, int n) -> Status {
    // The smallest record is a root name of 1 byte plus 2 + 2 + 4 + 2 for the fixed fields.
    // Testing before reserve keeps a short packet that claims 65535 records from causing a large
    // allocation.
    if (static_cast<std::size_t>(n) * 11 > r.Left()) return Fail("dns message too short for its records");
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      BK_TRY(auto rr, UnpackRR(r));
      out.push_back(std::move(rr));
    }
    return {};
  };
  BK_CHECK(section(m.answer, an));
  BK_CHECK(section(m.ns, nsc));
  BK_CHECK(section(m.extra, ar));
  // Must come after the additional section, where the OPT record lives. A header code of 0 and a
  // TTL of 0x01000000 join to 16, the reverse of the split in PackImpl.
  if (const RR* opt = m.Opt()) h.rcode = static_cast<std::uint16_t>(h.rcode | ((opt->ttl >> 24) << 4));
  return m;
}

Message Message::Query(std::string name, std::uint16_t qtype, std::uint16_t id) {
  Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.question.push_back(Question{Fqdn(name), qtype, kClassINET});
  return m;
}

Message Message::Reply() const {
  Message m;
  m.header.id = header.id;
  m.header.response = true;
  m.header.opcode = header.opcode;
  // These two flags are echoed for ordinary queries; for other opcodes they keep their defaults.
  if (header.opcode == kOpcodeQuery) {
    m.header.recursion_desired = header.recursion_desired;
    m.header.checking_disabled = header.checking_disabled;
  }
  // Just the first question is repeated. No OPT record is carried over, so a caller that wants
  // EDNS in the reply has to add it.
  if (!question.empty()) m.question.push_back(question.front());
  return m;
}

// Returns a pointer into extra, so adding or removing records there can leave it dangling. With
// several OPT records the first one counts.
const RR* Message::Opt() const {
  for (const auto& rr : extra)
    if (rr.rtype == type::kOPT) return &rr;
  return nullptr;
}

// The cast is allowed because this overload runs on a non-const message.
RR* Message::Opt() { return const_cast<RR*>(static_cast<const Message*>(this)->Opt()); }

// An OPT record reuses its fields: the class is the UDP size and TTL bit 15 is the DNSSEC flag. An
// existing record is updated in place, so its options and other TTL bits survive, and calling this
// twice does not add a second one.
void Message::SetEdns0(std::uint16_t udp_size, bool dnssec_ok) {
  RR* o = Opt();
  if (o == nullptr) {
    extra.push_back(RR{".", type::kOPT, udp_size, 0, rdata::OPT{}});
    // Taken after push_back, which may have moved the records.
    o = &extra.back();
  }
  o->rclass = udp_size;
  o->ttl = dnssec_ok ? (o->ttl | 0x8000u) : (o->ttl & ~0x8000u);
}

// Sizes below the minimum, including a missing OPT record, are raised to kMinMsgSize, so the
// result can be used directly as a limit for Truncate.
std::uint16_t Message::UdpSize() const {
  const RR* o = Opt();
  if (o == nullptr || o->rclass < kMinMsgSize) return kMinMsgSize;
  return o->rclass;
}

bool Message::DnssecOk() const {
  const RR* o = Opt();
  return o != nullptr && (o->ttl & 0x8000u) != 0;
}

// Cuts the message to at most size bytes, dropping whole records from the back while keeping the
// OPT record. A message that already fits is left untouched; otherwise compression is switched on,
// which may be enough to keep every record.
void Message::Truncate(std::size_t size) {
  size = std::max(size, kMinMsgSize);
  auto full = Pack();
  if (full && full->size() <= size) return;

  // The OPT record is taken out first and its space set aside, so that it does not compete with
  // the other records. It returns as the last additional record, even if it stood elsewhere
  // before.
  std::optional<RR> opt;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it->rtype == type::kOPT) {
      opt = std::move(*it);
      extra.erase(it);
      break;
    }
  }
  if (opt) {
    Writer w(false);
    // An OPT record without options takes 11 bytes, so a limit of 1232 leaves 1221 for the rest.
    if (PackRR(w, *opt, opt->ttl)) size = size > w.out.size() ? size - w.out.size() : 0;
  }
  // Measure without the OPT record; its extended rcode bits do not change
  // the length, so measure with the low bits only.
  Message probe = *this;
  // Needed because PackImpl refuses a code above 15 when the OPT record is gone, and the
  // measurement would fail.
  probe.header.rcode &= 0xF;
  // Must match the compress setting made at the end, or the measured offsets would not be those of
  // the final message.
  probe.compress = true;
  std::vector<std::size_t> ends;
  auto packed = PackImpl(probe, &ends);
  std::size_t keep = 0;
  // The end offsets rise, so this counts the leading records that fit. If measuring failed, keep
  // stays 0 and all records except OPT are dropped.
  if (packed) {
    while (keep < ends.size() && ends[keep] <= size) ++keep;
  }
  std::size_t total = answer.size() + ns.size() + extra.size();
  if (keep < total) header.truncated = true;
  // Spends keep on the sections in wire order. With 3 answers, 2 authority records, 1 additional
  // one and keep = 4, there remain 3, 1 and 0.
  std::size_t na = std::min(keep, answer.size());
  keep -= na;
  std::size_t nn = std::min(keep, ns.size());
  keep -= nn;
  answer.resize(na);
  ns.resize(nn);
  extra.resize(std::min(keep, extra.size()));
  if (opt) extra.push_back(std::move(*opt));
  compress = true;
}

EdnsOption PackClientSubnet(const ClientSubnet& s) {
  EdnsOption o;
  o.code = kEdnsClientSubnet;
  o.data.push_back(static_cast<std::uint8_t>(s.family >> 8));
  o.data.push_back(static_cast<std::uint8_t>(s.family));
  o.data.push_back(s.source_prefix);
  o.data.push_back(s.scope_prefix);
  // Sends just the bytes that the prefix touches: /20 needs (20 + 7) / 8 = 3, and /0 needs none.
  // In the last byte of a /20 the mask is 0xF0, so 0x37 goes out as 0x30. A shorter address limits
  // the count.
  std::size_t n = std::min<std::size_t>((s.source_prefix + 7u) / 8u, s.address.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = s.address[i];
    // Bits past the prefix must be zero on the wire.
    if (i == n - 1 && s.source_prefix % 8 != 0) b &= static_cast<std::uint8_t>(0xFF << (8 - s.source_prefix % 8));
    o.data.push_back(b);
  }
  return o;
}

Result<ClientSubnet> UnpackClientSubnet(const EdnsOption& o) {
  if (o.code != kEdnsClientSubnet) return Fail("not a client subnet option");
  if (o.data.size() < 4) return Fail("client subnet option too short");
  ClientSubnet s;
  s.family = static_cast<std::uint16_t>(o.data[0] << 8 | o.data[1]);
  s.source_prefix = o.data[2];
  s.scope_prefix = o.data[3];
  // Address size in bytes for the family; it bounds both prefixes, at 32 bits for family 1 and 128
  // for family 2.
  std::size_t full;
  if (s.family == 1) {
    full = 4;
  } else if (s.family == 2) {
    full = 16;
  } else {
    return Fail("client subnet option with unknown family");
  }
  if (s.source_prefix > full * 8 || s.scope_prefix > full * 8) return Fail("client subnet prefix too long");
  std::size_t n = o.data.size() - 4;
  // The length must match exactly, so a /24 with four address bytes is refused as well as one with
  // two.
  if (n != (s.source_prefix + 7u) / 8u) return Fail("client subnet address length does not match its prefix");
  // Pads to the full address size with zeros: a /24 brings three bytes, and the fourth becomes 0.
  s.address.assign(full, 0);
  std::copy(o.data.begin() + 4, o.data.end(), s.address.begin());
  return s;
}

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // A trailing "\." is an escaped dot inside the last label.
  std::size_t backslashes = 0;
  // Each pair of backslashes is one escaped backslash, so an odd count means that the dot itself
  // is escaped: "a\." is not fully qualified, but "a\\." is.
  for (std::size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// The empty name becomes ".", the root. A name ending in an escaped dot still gets a real one.
std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

// Folds case but adds no trailing dot, so names to be compared should agree on that first, for
// example through Fqdn.
std::string CanonicalName(std::string_view name) { return LowerAscii(name); }

}  // namespace bk::dnsmsg
