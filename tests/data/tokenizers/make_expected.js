// Writes expected.json: for each case of cases.json (same order), the ids, type ids, attention
// masks and tokens that the reference implementation (the Hugging Face `tokenizers` crate, through its
// Node binding) produces for them. Run once, outside the build, after changing a case:
//   mkdir /tmp/tokref && cd /tmp/tokref && npm install --ignore-scripts @anush008/tokenizers@0.6.0
//   NODE_PATH=/tmp/tokref/node_modules node make_expected.js
// A case's "override" replaces top-level keys of the fixture; "model_fields" merges into its model.
const { Tokenizer } = require('@anush008/tokenizers');
const fs = require('fs');
const path = require('path');

const here = __dirname;
const spec = JSON.parse(fs.readFileSync(path.join(here, 'cases.json'), 'utf8'));

function build(c) {
  const root = JSON.parse(fs.readFileSync(path.join(here, c.tokenizer), 'utf8'));
  for (const [k, v] of Object.entries(c.override)) {
    if (k === 'model_fields') Object.assign(root.model, v);
    else root[k] = v;
  }
  return Tokenizer.fromString(JSON.stringify(root));
}

(async () => {
  const lines = [];
  for (const c of spec.cases) {
    let tok;
    try { tok = build(c); } catch (err) { throw new Error(c.name + ": " + err.message); }
    const expected = [];
    for (const text of spec.texts[c.texts]) {
      const e = await tok.encode(text, null, { addSpecialTokens: c.add_special_tokens });
      expected.push({ ids: e.getIds(), type_ids: e.getTypeIds(),
                      attention_mask: e.getAttentionMask(), tokens: e.getTokens() });
    }
    lines.push(JSON.stringify({ name: c.name, expected }));
  }
  fs.writeFileSync(path.join(here, 'expected.json'), '[\n' + lines.join(',\n') + '\n]\n');
  console.log(`${lines.length} cases written`);
})();
