// Schemas, columns and record batches.
#include <type_traits>

#include "vecdb/vecdb.hpp"

namespace tolvane::platform::vecdb {

// Checks loose columns against a schema and binds them into record batches, and finds fields and
// columns by name. A Column is a variant, so its data type follows from the alternative it holds;
// RecordBatch::make compares that with the field at the same position, then checks widths,
// validity and row counts before it fills a batch. Schema order is column order, so an index found
// in the schema addresses the batch's column directly.
std::string_view type_name(DataType type) {
  switch (type) {
    case DataType::Utf8: return "Utf8";
    case DataType::Float64: return "Float64";
    case DataType::Float32: return "Float32";
    case DataType::Int64: return "Int64";
    case DataType::Bool: return "Bool";
    case DataType::FixedSizeList: return "FixedSizeList<Float32>";
  }
  // A value that no case names ends here, so error messages still get some text.
  return "?";
}

Field Field::utf8(std::string name, bool nullable) {
  return Field{std::move(name), DataType::Utf8, nullable, 0};
}
Field Field::float64(std::string name, bool nullable) {
  return Field{std::move(name), DataType::Float64, nullable, 0};
}
Field Field::int64(std::string name, bool nullable) {
  return Field{std::move(name), DataType::Int64, nullable, 0};
}
Field Field::boolean(std::string name, bool nullable) {
  return Field{std::move(name), DataType::Bool, nullable, 0};
}
// A vector field is not nullable, and its width goes where the scalar factories put 0.
Field Field::vector(std::string name, std::int32_t width) {
  return Field{std::move(name), DataType::FixedSizeList, false, width};
}

// The match is exact, case included, and the first of two equal names wins. The pointer leads into
// `fields_`, so it must not outlive the schema.
const Field* Schema::field(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return &f;
  return nullptr;
}

int Schema::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == name) return static_cast<int>(i);
  return -1;
}

// The numbers are the positions of the alternatives in the Column variant; reordering those means
// reordering these cases.
DataType column_type(const Column& column) {
  switch (column.index()) {
    case 0: return DataType::Utf8;
    case 1: return DataType::Float64;
    case 2: return DataType::Float32;
    case 3: return DataType::Int64;
    case 4: return DataType::Bool;
    default: return DataType::FixedSizeList;
  }
}

std::size_t column_size(const Column& column) {
  return std::visit([](const auto& a) { return a.size(); }, column);
}

// Columns pair with fields by position, and the first mismatch ends the check. A schema without
// fields gives a batch of 0 rows.
Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<Column> columns) {
  if (!schema) return fail("record batch without a schema");
  if (columns.size() != schema->size())
    return fail("record batch has " + std::to_string(columns.size()) + " columns, its schema " +
                std::to_string(schema->size()));
  std::size_t rows = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->fields()[i];
    const Column& c = columns[i];
    if (column_type(c) != f.type)
      return fail("column '" + f.name + "' is " + std::string(type_name(column_type(c))) +
                  ", the schema says " + std::string(type_name(f.type)));
    bool has_null = false;
    if (const auto* list = std::get_if<FixedSizeListArray>(&c)) {
      // The test for a positive width comes before the remainder, which would otherwise divide by
      // zero. With width 3, 7 floats are refused because 7 % 3 is 1.
      if (list->list_size != f.list_size || list->wrong_width > 0 ||
          (list->list_size > 0 && list->values.size() % list->list_size != 0))
        return fail("vector column '" + f.name + "' expects vectors of width " +
                    std::to_string(f.list_size) + ", got " +
                    (list->wrong_width > 0 ? std::string("vectors of another width")
                                           : "width " + std::to_string(list->list_size)));
    } else {
      bool bad_validity = false;
      std::visit(
          [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            // The lambda is compiled for every alternative, so the vector array has to be excluded
            // at compile time although it took the other branch.
            if constexpr (!std::is_same_v<A, FixedSizeListArray>) {
              // An empty validity list means that no value is null.
              if (!a.validity.empty() && a.validity.size() != a.values.size()) bad_validity = true;
              for (std::size_t r = 0; r < a.validity.size() && !has_null; ++r)
                if (!a.validity[r]) has_null = true;
            }
          },
          c);
      if (bad_validity)
        return fail("column '" + f.name + "' has a validity list of another length");
    }
    if (has_null && !f.nullable)
      return fail("column '" + f.name + "' is not nullable but holds a null");
    const std::size_t n = column_size(c);
    if (i == 0) rows = n;
    else if (n != rows)
      return fail("column '" + f.name + "' has " + std::to_string(n) + " rows, column '" +
                  schema->fields()[0].name + "' " + std::to_string(rows));
  }
  // The moves wait until here because the messages above still read the schema and the columns.
  RecordBatch b;
  b.schema_ = std::move(schema);
  b.columns_ = std::move(columns);
  b.rows_ = rows;
  return b;
}

const Column* RecordBatch::column(std::string_view name) const {
  const int i = schema_->index_of(name);
  return i < 0 ? nullptr : &columns_[static_cast<std::size_t>(i)];
}

}  // namespace tolvane::platform::vecdb
