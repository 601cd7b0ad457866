// Post-processors: add the model's special tokens around an encoded sequence.
#include "tokenizer/components.hpp"

namespace tolvane::platform::tokenizer {

namespace {

// The two lists run in parallel: tokens[k] is the text of ids[k]. tokens may be the shorter one,
// and append_special fills the gap with empty strings.
struct SpecialToken {
  std::vector<uint32_t> ids;
  std::vector<std::string> tokens;
};

// One element of a template: a special token or the sequence, with its type id.
struct TemplateItem {
  // When this is true, special is ignored and the whole encoded sequence goes in at this position.
  bool is_sequence = false;
  SpecialToken special;
  uint32_t type_id = 0;
};

// Grows all five vectors of out by one entry per id, so they stay equal in length. Both masks get
// 1: the model attends to these tokens, and they are marked as not coming from the text.
void append_special(Encoding& out, const SpecialToken& s, uint32_t type_id) {
  for (std::size_t k = 0; k < s.ids.size(); ++k) {
    out.ids.push_back(s.ids[k]);
    out.tokens.push_back(k < s.tokens.size() ? s.tokens[k] : std::string());
    out.type_ids.push_back(type_id);
    out.attention_mask.push_back(1);
    out.special_tokens_mask.push_back(1);
  }
}

// Copies four of the vectors as they are but drops the type ids of seq, giving every token the
// type id of the template item instead.
void append_sequence(Encoding& out, const Encoding& seq, uint32_t type_id) {
  out.ids.insert(out.ids.end(), seq.ids.begin(), seq.ids.end());
  out.tokens.insert(out.tokens.end(), seq.tokens.begin(), seq.tokens.end());
  out.type_ids.insert(out.type_ids.end(), seq.ids.size(), type_id);
  out.attention_mask.insert(out.attention_mask.end(), seq.attention_mask.begin(),
                            seq.attention_mask.end());
  out.special_tokens_mask.insert(out.special_tokens_mask.end(), seq.special_tokens_mask.begin(),
                                 seq.special_tokens_mask.end());
}

class Template final : public PostProcessor {
 public:
  explicit Template(std::vector<TemplateItem> items) : items_(std::move(items)) {}
  // Pipeline::encode subtracts this count from max_length before it truncates, so it has to agree
  // with what process adds. A [CLS] sequence [SEP] template gives 2, and max_length 8 then leaves
  // 6 places for the text.
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (const auto& item : items_)
      if (!item.is_sequence) n += item.special.ids.size();
    return n;
  }
  // With add_special_tokens false the template still runs: the special items are skipped, but the
  // sequence items still set their type ids.
  void process(Encoding& encoding, bool add_special_tokens) const override {
    Encoding out;
    for (const auto& item : items_) {
      if (item.is_sequence) append_sequence(out, encoding, item.type_id);
      else if (add_special_tokens) append_special(out, item.special, item.type_id);
    }
    // The result is built apart and swapped in last, because every sequence item reads the
    // unmodified encoding.
    encoding = std::move(out);
  }

 private:
  std::vector<TemplateItem> items_;
};

// Leaves the encoding as it is and reserves no room. make_post_processor uses it for "ByteLevel",
// which adds no tokens here.
class Identity final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  void process(Encoding&, bool) const override {}
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  // Sums the parts so that truncation leaves room for the special tokens of every one of them.
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p->added_tokens();
    return n;
  }
  void process(Encoding& encoding, bool add_special_tokens) const override {
    // Each part works on the output of the one before, so tokens added by an earlier part end up
    // inside the sequence that a later Template wraps.
    for (const auto& p : parts_) p->process(encoding, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// ["[CLS]", 101] as BertProcessing and RobertaProcessing store their tokens.
Result<SpecialToken> token_pair(const json& j, const char* key) {
  // A missing key yields null, which fails the array test below, so absent and misshapen fields
  // report the same error.
  const json& v = j.value(key, json());
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_number_unsigned())
    return fail(std::string("post-processor field \"") + key + "\" is not [token, id]");
  return SpecialToken{{v[1].get<uint32_t>()}, {v[0].get<std::string>()}};
}

}  // namespace

// Picks the processor from the "type" field and calls itself for the members of a "Sequence".
// Problems in the configuration come back as errors while the tokenizer loads, not when text is
// encoded.
Result<std::unique_ptr<PostProcessor>> make_post_processor(const json& j) {
  using Ptr = std::unique_ptr<PostProcessor>;
  // Null is a success with an empty pointer, meaning no post-processing. Pipeline::encode tests
  // the pointer before using it.
  if (j.is_null()) return Ptr{};
  if (!j.is_object()) return fail("post_processor is not an object");
  const std::string type = string_or(j, "type", "");
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    TOLVANE_TRY_ASSIGN(auto cls, token_pair(j, "cls"));
    TOLVANE_TRY_ASSIGN(auto sep, token_pair(j, "sep"));
    // The three items are value-initialised, so cls, the sequence and sep all carry type id 0.
    std::vector<TemplateItem> items(3);
    items[0].special = std::move(cls);
    items[1].is_sequence = true;
    items[2].special = std::move(sep);
    return Ptr(std::make_unique<Template>(std::move(items)));
  }
  if (type == "TemplateProcessing") {
    // Only the template for a single sequence is read, since encode takes one text at a time.
    const json& single = j.value("single", json());
    const json& specials = j.value("special_tokens", json::object());
    if (!single.is_array()) return fail("TemplateProcessing: single is not a list");
    if (!specials.is_object()) return fail("TemplateProcessing: special_tokens is not an object");
    std::vector<TemplateItem> items;
    for (const json& piece : single) {
      TemplateItem item;
      if (piece.is_object() && piece.contains("Sequence")) {
        item.is_sequence = true;
        item.type_id = piece["Sequence"].value("type_id", 0u);
      } else if (piece.is_object() && piece.contains("SpecialToken")) {
        const json& st = piece["SpecialToken"];
        const std::string name = string_or(st, "id", "");
        item.type_id = st.value("type_id", 0u);
        // The template piece only names the token. Its ids and texts are looked up under that name
        // in special_tokens, and one name may expand to several ids.
        auto it = specials.find(name);
        if (it == specials.end() || !it->is_object())
          return fail("TemplateProcessing: special token \"" + name + "\" is not defined");
        const json& ids = it->value("ids", json::array());
        const json& tokens = it->value("tokens", json::array());
        if (!ids.is_array() || !tokens.is_array())
          return fail("TemplateProcessing: special token \"" + name + "\" is malformed");
        for (const json& id : ids) {
          if (!id.is_number_unsigned())
            return fail("TemplateProcessing: special token \"" + name + "\" has a bad id");
          item.special.ids.push_back(id.get<uint32_t>());
        }
        // A text that is not a string becomes an empty one rather than being skipped, which keeps
        // the later texts lined up with their ids.
        for (const json& t : tokens) item.special.tokens.push_back(t.is_string() ? t.get<std::string>() : "");
      } else {
        return fail("TemplateProcessing: unknown template piece");
      }
      items.push_back(std::move(item));
    }
    return Ptr(std::make_unique<Template>(std::move(items)));
  }
  if (type == "ByteLevel") return Ptr(std::make_unique<Identity>());
  if (type == "Sequence") {
    const json& list = j.value("processors", json::array());
    if (!list.is_array()) return fail("Sequence post-processor: processors is not a list");
    std::vector<Ptr> parts;
    for (const json& item : list) {
      TOLVANE_TRY_ASSIGN(auto p, make_post_processor(item));
      // Null members are left out because Sequence calls its parts without checking them.
      if (p) parts.push_back(std::move(p));
    }
    return Ptr(std::make_unique<Sequence>(std::move(parts)));
  }
  return fail("unsupported post-processor \"" + type + "\"");
}

}  // namespace tolvane::platform::tokenizer
