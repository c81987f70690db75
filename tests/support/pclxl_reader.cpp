// Test-only reader of little-endian binary PCL XL streams.
#include "support/pclxl_reader.h"

#include <cstring>
#include <string_view>

namespace rixtest {

const PclXlAttribute *PclXlOperator::Find(uint8_t id) const {
  for (const auto &a : attrs)
    if (a.id == id && a.id16 == id) return &a;
  return nullptr;
}

int64_t PclXlOperator::Int(uint8_t id, size_t i) const {
  const PclXlAttribute *a = Find(id);
  if (a == nullptr || i >= a->values.size()) return -1;
  return static_cast<int64_t>(a->values[i]);
}

uint8_t PclXlOperator::Type(uint8_t id) const {
  const PclXlAttribute *a = Find(id);
  return a ? a->type : 0;
}

std::vector<const PclXlOperator *> PclXlStream::All(uint8_t op) const {
  std::vector<const PclXlOperator *> out;
  for (const auto &o : ops)
    if (o.op == op) out.push_back(&o);
  return out;
}

std::vector<const PclXlOperator *> PclXlStream::Vendor(uint32_t code) const {
  std::vector<const PclXlOperator *> out;
  for (const auto &o : ops)
    if (o.op == 0x46 && o.Int(0x91) == static_cast<int64_t>(code))
      out.push_back(&o);
  return out;
}

namespace {

// Element sizes and kinds of the data-type tags.
struct TypeInfo {
  int elemSize = 0;  // bytes per element
  int count = 0;     // 1 scalar, 2 xy, 4 box, 0 array
  int kind = 0;      // 0 unsigned, 1 signed, 2 real32
};

bool Describe(uint8_t tag, TypeInfo &t) {
  static const int sizes[6] = {1, 2, 4, 2, 4, 4};
  static const int kinds[6] = {0, 0, 0, 1, 1, 2};
  const bool array = (tag & 0xF8) == 0xC8;
  const int low = (tag & 0x0F) - (array ? 8 : 0);
  if (low < 0 || low > 5) return false;
  t.elemSize = sizes[low];
  t.kind = kinds[low];
  switch (tag & 0xF8) {
  case 0xC0: t.count = 1; return true;
  case 0xC8: t.count = 0; return true;
  case 0xD0: t.count = 2; return true;
  case 0xE0: t.count = 4; return true;
  default: return false;
  }
}

struct Cursor {
  const uint8_t *p;
  size_t size;
  size_t pos = 0;
  bool Need(size_t n) const { return size - pos >= n; }
  uint32_t Le(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[pos + i]) << (8 * i);
    pos += bytes;
    return v;
  }
};

double Element(Cursor &c, const TypeInfo &t) {
  const uint32_t raw = c.Le(t.elemSize);
  if (t.kind == 2) {
    float f;
    std::memcpy(&f, &raw, 4);
    return f;
  }
  if (t.kind == 1) {
    return t.elemSize == 2 ? static_cast<int16_t>(raw) : static_cast<int32_t>(raw);
  }
  return raw;
}

bool IsWhitespace(uint8_t b) {
  return b == 0x00 || (b >= 0x09 && b <= 0x0D) || b == 0x20;
}

} // namespace

PclXlStream ParsePclXl(const uint8_t *data, size_t size) {
  PclXlStream s;
  Cursor c{data, size};
  std::vector<PclXlAttribute> pending;  // attributes awaiting their operator
  bool haveValue = false;               // a value awaiting its attribute id
  PclXlAttribute value;
  bool dataAllowed = false;             // an operator was the last item
  auto fail = [&](const std::string &why, size_t at) {
    s.error = why + " at offset " + std::to_string(at);
    s.end = at;
    return s;
  };

  while (c.pos < size) {
    const size_t at = c.pos;
    const uint8_t tag = data[c.pos];
    if (tag == 0x1B) {
      if (size - at >= 9 && std::memcmp(data + at, "\x1B%-12345X", 9) == 0) break;
      return fail("stray escape byte", at);
    }
    if (IsWhitespace(tag)) {
      ++c.pos;
      continue;
    }
    TypeInfo t;
    if (tag >= 0xC0 && tag <= 0xEF && Describe(tag, t)) {
      if (haveValue) return fail("value without an attribute id", value.offset);
      ++c.pos;
      value = PclXlAttribute{};
      value.type = tag;
      value.offset = at;
      size_t count = t.count;
      if (count == 0) {  // array: a ubyte or uint16 length, then the items
        if (!c.Need(1)) return fail("stream ends in an array length", at);
        const uint8_t lt = data[c.pos++];
        if (lt == 0xC0 && c.Need(1)) count = c.Le(1);
        else if (lt == 0xC1 && c.Need(2)) count = c.Le(2);
        else return fail("bad array length", at);
      }
      if (!c.Need(count * t.elemSize)) return fail("stream ends inside a value", at);
      for (size_t i = 0; i < count; ++i) value.values.push_back(Element(c, t));
      haveValue = true;
      dataAllowed = false;
      continue;
    }
    if (tag == 0xF8 || tag == 0xF9) {
      if (!haveValue) return fail("attribute id without a value", at);
      ++c.pos;
      const int n = tag == 0xF8 ? 1 : 2;
      if (!c.Need(n)) return fail("stream ends in an attribute id", at);
      value.id16 = static_cast<uint16_t>(c.Le(n));
      value.id = static_cast<uint8_t>(value.id16);
      for (const auto &a : pending)
        if (a.id16 == value.id16) return fail("attribute given twice", at);
      pending.push_back(value);
      haveValue = false;
      continue;
    }
    if (tag == 0xFA || tag == 0xFB) {
      if (!dataAllowed || s.ops.empty()) return fail("embedded data without its operator", at);
      ++c.pos;
      const int n = tag == 0xFA ? 4 : 1;
      if (!c.Need(n)) return fail("stream ends in a data length", at);
      const uint32_t len = c.Le(n);
      if (!c.Need(len)) return fail("embedded data shorter than its length", at);
      auto &op = s.ops.back();
      op.hasData = true;
      op.dataTag = tag;
      op.data.assign(data + c.pos, data + c.pos + len);
      c.pos += len;
      dataAllowed = false;
      continue;
    }
    if (tag >= 0x41 && tag <= 0xBF) {
      if (haveValue) return fail("value without an attribute id before an operator", value.offset);
      ++c.pos;
      PclXlOperator op;
      op.op = tag;
      op.offset = at;
      op.attrs = std::move(pending);
      pending.clear();
      if (tag == 0x46 && op.Has(0x92)) {
        // A vendor block's payload follows raw, VUDataLength bytes.
        const int64_t len = op.Int(0x92);
        if (len < 0 || !c.Need(static_cast<size_t>(len)))
          return fail("vendor payload shorter than VUDataLength", at);
        op.hasData = len > 0;
        op.data.assign(data + c.pos, data + c.pos + len);
        c.pos += static_cast<size_t>(len);
        if (op.Int(0x91) == kVuRasterData) {
          if (op.data.size() < 6) return fail("raster payload without its header", at);
          const uint32_t n = op.data[2] | op.data[3] << 8 | op.data[4] << 16 |
                             static_cast<uint32_t>(op.data[5]) << 24;
          if (static_cast<uint64_t>(n) + 6 != op.data.size())
            return fail("raster payload count " + std::to_string(n) +
                            " disagrees with VUDataLength " + std::to_string(len),
                        at);
        }
        dataAllowed = false;
      } else {
        dataAllowed = true;
      }
      s.ops.push_back(std::move(op));
      continue;
    }
    return fail("unknown byte " + std::to_string(tag), at);
  }
  if (haveValue) return fail("value without an attribute id at the end", value.offset);
  if (!pending.empty()) return fail("attributes without an operator at the end", pending.front().offset);
  s.end = c.pos;
  s.ok = true;
  return s;
}

PclXlStream ReadPclXlJob(const std::vector<uint8_t> &job) {
  PclXlStream s;
  const std::string_view text(reinterpret_cast<const char *>(job.data()), job.size());
  const size_t enter = text.find("@PJL ENTER LANGUAGE");
  if (enter == std::string_view::npos) {
    s.error = "no \"@PJL ENTER LANGUAGE\" line";
    return s;
  }
  const size_t lineEnd = text.find('\n', enter);
  if (lineEnd == std::string_view::npos) {
    s.error = "no stream header line";
    return s;
  }
  const size_t headerStart = lineEnd + 1;
  const size_t headerEnd = text.find('\n', headerStart);
  if (headerEnd == std::string_view::npos || job.size() - headerStart < 2 ||
      job[headerStart + 1] != ' ') {
    s.error = "no stream header line";
    return s;
  }
  if (job[headerStart] != ')') {
    s.error = "stream header is not the little-endian binding";
    return s;
  }
  const std::string header(text.substr(headerStart, headerEnd - headerStart));
  const size_t body = headerEnd + 1;
  s = ParsePclXl(job.data() + body, job.size() - body);
  s.header = header;
  // Offsets relative to the whole job, for messages.
  for (auto &op : s.ops) {
    op.offset += body;
    for (auto &a : op.attrs) a.offset += body;
  }
  s.end += body;
  return s;
}

} // namespace rixtest
