#include "node/cluster/discovery/discovery_records.hpp"

#include <array>
#include <cmath>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace veko {
namespace {

// The readers are driven by a small schema: each record lists its fields (with every name a field
// answers to) and what each field holds. One SAX pass checks the schema and fills a generic value
// tree, which is then copied into the typed records. A DOM would not do: it keeps one of two equal
// keys silently and cannot tell "1" from "1.0" once read.

enum class Slot : std::uint8_t { kString, kStrings, kU64, kF64, kRecords };

struct RecordLayout;

struct FieldLayout {
  std::array<std::string_view, 4> names;  // empty names unused
  Slot slot;
  const RecordLayout* element = nullptr;  // kRecords
};

struct RecordLayout {
  std::span<const FieldLayout> fields;
};

constexpr FieldLayout kEntryFields[] = {
    {{"onion", "peer", "address", "endpoint"}, Slot::kString},
    {{"validator_key", "pubkey", "id"}, Slot::kString},
    {{"weight"}, Slot::kU64},
};
constexpr RecordLayout kEntryLayout{kEntryFields};

constexpr FieldLayout kPayloadFields[] = {
    {{"network"}, Slot::kString},
    {{"peers"}, Slot::kStrings},
    {{"validators"}, Slot::kRecords, &kEntryLayout},
};
constexpr RecordLayout kPayloadLayout{kPayloadFields};

constexpr FieldLayout kPendingTxFields[] = {
    {{"tx_hash"}, Slot::kString}, {{"raw_tx"}, Slot::kString}, {{"from"}, Slot::kString},
    {{"to"}, Slot::kString},      {{"amount"}, Slot::kF64},
};
constexpr RecordLayout kPendingTxLayout{kPendingTxFields};

constexpr FieldLayout kTxPayloadFields[] = {
    {{"transactions"}, Slot::kRecords, &kPendingTxLayout},
};
constexpr RecordLayout kTxPayloadLayout{kTxPayloadFields};

constexpr std::size_t kMaxFields = 5;

struct Rec;
using FieldValue = std::variant<std::string, std::vector<std::string>, std::uint64_t, double, std::vector<Rec>>;
struct Rec {
  std::array<std::optional<FieldValue>, kMaxFields> fields;
};

using Json = nlohmann::json;

// What the next value must be.
enum class Want : std::uint8_t {
  kAny,      // a skipped value: anything well-formed
  kField,    // a record field: its slot, or null
  kString,   // an element of a list of strings
  kRecord,   // an element of a list of records, or the root record
  kStrings,  // the root list of strings
  kNothing,  // no value may come here (past the end of an array record, or after the root)
};

class StrictReader final : public nlohmann::json_sax<Json> {
 public:
  StrictReader(const RecordLayout* root_layout, Rec* root_rec) : root_layout_(root_layout), root_rec_(root_rec) {}
  explicit StrictReader(std::vector<std::string>* root_strings) : root_strings_(root_strings) {}

  bool done() const { return root_done_; }

  bool null() override {
    const Target t = target();
    if (t.want == Want::kAny || t.want == Want::kField) return complete();  // absent
    return false;
  }
  bool boolean(bool) override { return target().want == Want::kAny && complete(); }
  bool number_integer(number_integer_t v) override {
    const Target t = target();
    if (t.want == Want::kAny) return complete();
    if (t.want != Want::kField) return false;
    if (t.field->slot == Slot::kF64) return store(t, static_cast<double>(v));
    // Only "-0" reaches here without a sign problem: the lexer gives non-negative integers as unsigned.
    if (t.field->slot == Slot::kU64 && v >= 0) return store(t, static_cast<std::uint64_t>(v));
    return false;
  }
  bool number_unsigned(number_unsigned_t v) override {
    const Target t = target();
    if (t.want == Want::kAny) return complete();
    if (t.want != Want::kField) return false;
    if (t.field->slot == Slot::kU64) return store(t, static_cast<std::uint64_t>(v));
    if (t.field->slot == Slot::kF64) return store(t, static_cast<double>(v));
    return false;
  }
  // A literal with a fraction or an exponent, or an integer beyond 64 bits: never a weight.
  bool number_float(number_float_t v, const string_t&) override {
    const Target t = target();
    if (t.want == Want::kAny) return complete();
    if (t.want == Want::kField && t.field->slot == Slot::kF64 && std::isfinite(v)) return store(t, static_cast<double>(v));
    return false;
  }
  bool string(string_t& v) override {
    const Target t = target();
    if (t.want == Want::kAny) return complete();
    if (t.want == Want::kString) {
      if (t.strings->size() >= kSeedMaxListEntries) return false;
      t.strings->push_back(std::move(v));
      return complete();
    }
    if (t.want == Want::kField && t.field->slot == Slot::kString) return store(t, std::move(v));
    return false;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    const Target t = target();
    if (t.want == Want::kAny) return push(Frame{Frame::Kind::kSkip});
    if (t.want == Want::kRecord) return push(Frame{Frame::Kind::kObject, t.layout, t.rec});
    return false;
  }
  bool key(string_t& k) override {
    if (stack_.empty()) return false;
    Frame& f = stack_.back();
    if (f.kind == Frame::Kind::kSkip) return true;
    if (f.kind != Frame::Kind::kObject) return false;
    f.field = kSkipValue;
    for (std::size_t i = 0; i < f.layout->fields.size(); ++i) {
      for (std::string_view name : f.layout->fields[i].names) {
        if (name.empty() || name != k) continue;
        const unsigned bit = 1u << i;
        if (f.seen & bit) return false;  // the same field twice, under any of its names
        f.seen |= bit;
        f.field = static_cast<int>(i);
      }
    }
    return true;
  }
  bool end_object() override {
    if (stack_.empty()) return false;
    stack_.pop_back();
    --depth_;
    return complete();
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    const Target t = target();
    switch (t.want) {
      case Want::kAny:
        return push(Frame{Frame::Kind::kSkip});
      case Want::kRecord:
        return push(Frame{Frame::Kind::kTuple, t.layout, t.rec});
      case Want::kStrings:
        return push(Frame{Frame::Kind::kStrings, nullptr, nullptr, t.strings});
      case Want::kField:
        if (t.field->slot == Slot::kStrings) {
          auto& v = t.owner->fields[t.index].emplace(std::vector<std::string>{});
          return push(Frame{Frame::Kind::kStrings, nullptr, nullptr, &std::get<std::vector<std::string>>(v)});
        }
        if (t.field->slot == Slot::kRecords) {
          auto& v = t.owner->fields[t.index].emplace(std::vector<Rec>{});
          Frame f{Frame::Kind::kRecords, t.field->element};
          f.records = &std::get<std::vector<Rec>>(v);
          return push(f);
        }
        return false;
      default:
        return false;
    }
  }
  bool end_array() override {
    if (stack_.empty()) return false;
    const Frame& f = stack_.back();
    // An array record holds exactly its fields.
    if (f.kind == Frame::Kind::kTuple && f.index != f.layout->fields.size()) return false;
    stack_.pop_back();
    --depth_;
    return complete();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static constexpr int kExpectKey = -1;
  static constexpr int kSkipValue = -2;

  struct Frame {
    enum class Kind : std::uint8_t { kObject, kTuple, kStrings, kRecords, kSkip } kind;
    const RecordLayout* layout = nullptr;  // kObject, kTuple; kRecords: the element's
    Rec* rec = nullptr;                // kObject, kTuple
    std::vector<std::string>* strings = nullptr;
    std::vector<Rec>* records = nullptr;
    int field = kExpectKey;  // kObject: field of the coming value
    std::size_t index = 0;   // kTuple: position of the coming value
    unsigned seen = 0;       // kObject: fields given so far
  };

  struct Target {
    Want want = Want::kNothing;
    const FieldLayout* field = nullptr;  // kField
    Rec* owner = nullptr;              // kField: the record that holds it
    std::size_t index = 0;             // kField
    const RecordLayout* layout = nullptr;  // kRecord
    Rec* rec = nullptr;                // kRecord: where the record goes
    std::vector<std::string>* strings = nullptr;  // kString, kStrings
  };

  Target target() {
    Target t;
    if (stack_.empty()) {
      if (root_done_) return t;
      if (root_strings_ != nullptr) {
        t.want = Want::kStrings;
        t.strings = root_strings_;
      } else {
        t.want = Want::kRecord;
        t.layout = root_layout_;
        t.rec = root_rec_;
      }
      return t;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Kind::kSkip:
        t.want = Want::kAny;
        break;
      case Frame::Kind::kObject:
        if (f.field == kSkipValue) {
          t.want = Want::kAny;
        } else if (f.field >= 0) {
          set_field(t, f, static_cast<std::size_t>(f.field));
        }
        break;
      case Frame::Kind::kTuple:
        if (f.index < f.layout->fields.size()) set_field(t, f, f.index);
        break;
      case Frame::Kind::kStrings:
        t.want = Want::kString;
        t.strings = f.strings;
        break;
      case Frame::Kind::kRecords:
        if (f.records->size() >= kSeedMaxListEntries) break;  // kNothing: the reply does not read
        t.want = Want::kRecord;
        t.layout = f.layout;
        t.rec = &f.records->emplace_back();
        break;
    }
    return t;
  }

  static void set_field(Target& t, Frame& f, std::size_t i) {
    const FieldLayout& layout = f.layout->fields[i];
    t.field = &layout;
    t.owner = f.rec;
    t.index = i;
    t.want = Want::kField;
  }

  template <typename V>
  bool store(const Target& t, V&& value) {
    t.owner->fields[t.index].emplace(std::forward<V>(value));
    return complete();
  }

  bool enter() { return ++depth_ <= kSeedJsonMaxDepth; }
  bool push(Frame f) {
    stack_.push_back(f);
    return true;
  }

  // A value has ended: the frame that held it moves on.
  bool complete() {
    if (stack_.empty()) {
      root_done_ = true;
      return true;
    }
    Frame& f = stack_.back();
    if (f.kind == Frame::Kind::kObject) f.field = kExpectKey;
    if (f.kind == Frame::Kind::kTuple) ++f.index;
    return true;
  }

  const RecordLayout* root_layout_ = nullptr;
  Rec* root_rec_ = nullptr;
  std::vector<std::string>* root_strings_ = nullptr;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  bool root_done_ = false;
};

bool run(StrictReader& reader, std::string_view text) {
  // The JSON library skips a leading byte-order mark; a reply must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  try {
    return Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true) &&
           reader.done();
  } catch (...) {
    return false;
  }
}

std::optional<Rec> read_record(const RecordLayout& layout, std::string_view text) {
  Rec root;
  StrictReader reader(&layout, &root);
  if (!run(reader, text)) return std::nullopt;
  return root;
}

template <typename T>
std::optional<T> take(std::optional<FieldValue>& v) {
  if (!v) return std::nullopt;
  return std::move(std::get<T>(*v));
}

DiscoveryValidatorEntry to_entry(Rec& r) {
  return DiscoveryValidatorEntry{take<std::string>(r.fields[0]), take<std::string>(r.fields[1]),
                                 take<std::uint64_t>(r.fields[2])};
}

DiscoveryPendingTx to_pending_tx(Rec& r) {
  return DiscoveryPendingTx{take<std::string>(r.fields[0]), take<std::string>(r.fields[1]),
                            take<std::string>(r.fields[2]), take<std::string>(r.fields[3]), take<double>(r.fields[4])};
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::optional<DiscoveryPayload> read_discovery_payload(std::string_view text) {
  auto rec = read_record(kPayloadLayout, text);
  if (!rec) return std::nullopt;
  DiscoveryPayload p;
  p.network = take<std::string>(rec->fields[0]);
  p.peers = take<std::vector<std::string>>(rec->fields[1]);
  if (auto entries = take<std::vector<Rec>>(rec->fields[2])) {
    p.validators.emplace();
    p.validators->reserve(entries->size());
    for (Rec& e : *entries) p.validators->push_back(to_entry(e));
  }
  return p;
}

std::optional<DiscoveryTxPayload> read_discovery_tx_payload(std::string_view text) {
  auto rec = read_record(kTxPayloadLayout, text);
  if (!rec) return std::nullopt;
  DiscoveryTxPayload p;
  if (auto txs = take<std::vector<Rec>>(rec->fields[0])) {
    p.transactions.emplace();
    p.transactions->reserve(txs->size());
    for (Rec& t : *txs) p.transactions->push_back(to_pending_tx(t));
  }
  return p;
}

std::optional<std::vector<std::string>> read_string_array(std::string_view text) {
  std::vector<std::string> out;
  StrictReader reader(&out);
  if (!run(reader, text)) return std::nullopt;
  return out;
}

std::string registration_body(std::string_view onion, std::string_view validator_key, std::uint64_t weight) {
  std::string out;
  out.reserve(onion.size() + validator_key.size() + 64);
  out += "{\"onion\":";
  append_json_string(out, onion);
  out += ",\"validator_key\":";
  append_json_string(out, validator_key);
  out += fmt::format(",\"weight\":{}}}", weight);
  return out;
}

}  // namespace veko
