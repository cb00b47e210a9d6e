// The persisted-JSON reader and writer on a 64 KiB nested document, against
// a plain parse and dump of the same text by the general JSON library in the
// same run. Reading here is the whole typed read (tree, then records);
// writing is the typed compact writer.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "lumerk_core/core_types/values/json_helpers.h"

namespace bench_json {

using namespace lumerk;

struct Leaf {
  uint32_t id = 0;
  std::string label;
  std::vector<uint32_t> values;
  bool flag = false;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
constexpr std::array<std::string_view, 4> kLeafFields = {"id", "label", "values", "flag"};
void json_write(JsonWriter& w, const Leaf& l) {
  w.begin_object();
  json_write_field(w, "id", l.id);
  json_write_field(w, "label", l.label);
  json_write_field(w, "values", l.values);
  json_write_field(w, "flag", l.flag);
  w.end_object();
}
JsonStatus json_read(const JsonValue& j, Leaf& l) {
  auto r = JsonRecordReader::open(j, "Leaf", kLeafFields);
  if (!r) return err(std::move(r.error()));
  LUMERK_JSON_TRY(r->required(0, l.id));
  LUMERK_JSON_TRY(r->required(1, l.label));
  LUMERK_JSON_TRY(r->required(2, l.values));
  return r->required(3, l.flag);
}

struct Branch {
  std::string name;
  uint64_t stamp = 0;
  std::optional<std::string> note;
  std::vector<Leaf> leaves;
  friend bool operator==(const Branch&, const Branch&) = default;
};
constexpr std::array<std::string_view, 4> kBranchFields = {"name", "stamp", "note", "leaves"};
void json_write(JsonWriter& w, const Branch& b) {
  w.begin_object();
  json_write_field(w, "name", b.name);
  json_write_field(w, "stamp", b.stamp, json_form::U64Text{});
  json_write_field(w, "note", b.note);
  json_write_field(w, "leaves", b.leaves);
  w.end_object();
}
JsonStatus json_read(const JsonValue& j, Branch& b) {
  auto r = JsonRecordReader::open(j, "Branch", kBranchFields);
  if (!r) return err(std::move(r.error()));
  LUMERK_JSON_TRY(r->required(0, b.name));
  LUMERK_JSON_TRY(r->required(1, b.stamp, json_form::U64Text{}));
  LUMERK_JSON_TRY(r->optional(2, b.note));
  return r->required(3, b.leaves);
}

using Document = std::vector<Branch>;

Document make_document() {
  Document doc;
  std::string text;
  for (uint32_t b = 0; text.size() < 64 * 1024; ++b) {
    Branch branch{"branch " + std::to_string(b), 1700000000000000ull + b, std::nullopt, {}};
    if (b % 3 == 0) branch.note = "note with \"quotes\" and a tab\t";
    for (uint32_t l = 0; l < 6; ++l)
      branch.leaves.push_back(Leaf{b * 10 + l, "leaf/" + std::to_string(l), {l, l * 1000, 4000000000u}, l % 2 == 0});
    doc.push_back(std::move(branch));
    text = serialize_json(doc);
  }
  return doc;
}

const Document& document() {
  static const Document doc = make_document();
  return doc;
}
const std::string& document_text() {
  static const std::string text = serialize_json(document());
  return text;
}

void BM_PersistedRead(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto r = read_json_text<Document>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PersistedRead);

void BM_PersistedWrite(benchmark::State& state) {
  const Document& doc = document();
  for (auto _ : state) {
    auto text = serialize_json(doc);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_PersistedWrite);

void BM_PlainParse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse);

void BM_PlainDump(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(document_text());
  for (auto _ : state) {
    auto text = j.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_PlainDump);

}  // namespace bench_json
