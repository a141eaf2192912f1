#include "python/merge_fast.h"

#include <algorithm>
#include <future>
#include <new>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorbel::py {
namespace {

// Nothing below may run Python code, raise a Python exception, allocate a
// Python object or change a reference count: it runs on threads that do not
// hold the interpreter lock. Only the macros that read an object in place
// and the calls that are known to do no more than that on exact built-in
// types are used.

// The UTF-8 text of an exact str when the str already holds it.
bool text_at_hand(PyObject* obj, std::string_view& out) {
  // Compact strings are always ready; the others are refused.
  if (!PyUnicode_CheckExact(obj)) return false;
  if (PyUnicode_IS_COMPACT_ASCII(obj)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(obj)));
    return true;
  }
  if (!PyUnicode_IS_COMPACT(obj)) return false;
  const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(obj);
  if (compact->utf8 == nullptr) return false;
  out = std::string_view(compact->utf8, static_cast<size_t>(compact->utf8_length));
  return true;
}

// The value as the general conversion would give it, for the types whose
// conversion only reads them.
bool value_at_hand(PyObject* obj, PropertyValue& out) {
  if (obj == Py_None) {
    out = PropertyValue::null();
  } else if (obj == Py_True || obj == Py_False) {
    out = PropertyValue::boolean(obj == Py_True);
  } else if (PyFloat_CheckExact(obj)) {
    out = PropertyValue::f64(PyFloat_AS_DOUBLE(obj));
  } else if (PyLong_CheckExact(obj)) {
    // On an exact int this only reads its digits; it fails by overflow only.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return false;
    out = PropertyValue::i64(static_cast<int64_t>(v));
  } else {
    std::string_view text;
    if (!text_at_hand(obj, text)) return false;
    out = PropertyValue::str(std::string(text));
  }
  return true;
}

bool id_at_hand(PyObject* obj, NodeId& out) {
  std::string_view text;
  if (!text_at_hand(obj, text)) return false;
  auto parsed = parse_node_id(text);
  if (!parsed.ok()) return false;
  out = parsed.value();
  return true;
}

// The row's key ids and its other items appended to `items`; false (with
// `items` as it was) for a row that the calling thread must convert.
template <typename Row>
bool row_at_hand(PyObject* row, Row& out, std::vector<PropertyItem>& items) {
  if (!PyDict_CheckExact(row)) return false;
  const size_t begin = items.size();
  auto refuse = [&] {
    items.resize(begin);
    return false;
  };
  bool first = false;
  bool second = false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(row, &pos, &key, &value)) {
    std::string_view name;
    if (!text_at_hand(key, name)) return refuse();
    if constexpr (std::is_same_v<Row, NodeRow>) {
      if (name == "id") {
        if (!id_at_hand(value, out.id)) return refuse();
        first = second = true;
        continue;
      }
    } else {
      if (name == "src" || name == "dst") {
        const bool src = name == "src";
        if (!id_at_hand(value, src ? out.src : out.dst)) return refuse();
        (src ? first : second) = true;
        continue;
      }
    }
    PropertyValue v;
    if (!value_at_hand(value, v)) return refuse();
    items.emplace_back(std::string(name), std::move(v));
  }
  if (!first || !second) return refuse();
  out.begin = begin;
  out.end = items.size();
  return true;
}

// Asks for the memory that reading row i will touch, in stages ahead of the
// row being read: its dict three strides ahead, the dict's table two ahead
// and the objects the table names one ahead, so that each stage finds what
// it reads already fetched.
constexpr size_t kStride = 8;

void prefetch_row(PyObject* rows, size_t i, size_t end) {
  if (i + 3 * kStride < end) __builtin_prefetch(PyList_GET_ITEM(rows, static_cast<Py_ssize_t>(i + 3 * kStride)));
  if (i + 2 * kStride < end) {
    PyObject* row = PyList_GET_ITEM(rows, static_cast<Py_ssize_t>(i + 2 * kStride));
    if (PyDict_CheckExact(row)) {
      const char* table = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(row)->ma_keys);
      __builtin_prefetch(table);
      __builtin_prefetch(table + 64);
      __builtin_prefetch(table + 128);
    }
  }
  if (i + kStride < end) {
    PyObject* row = PyList_GET_ITEM(rows, static_cast<Py_ssize_t>(i + kStride));
    if (!PyDict_CheckExact(row)) return;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (int k = 0; k < 8 && PyDict_Next(row, &pos, &key, &value); ++k) {
      __builtin_prefetch(key);
      __builtin_prefetch(value);
      __builtin_prefetch(reinterpret_cast<const char*>(value) + 64);
    }
  }
}

// Rows [begin, end) of `rows` into encoded chunks, up to the first row that
// is not at hand; returns the index of that row (end when there is none).
template <typename Row>
size_t convert_range(PyObject* rows, size_t begin, size_t end,
                     std::vector<std::unique_ptr<MergeChunk<Row>>>& out) {
  size_t i = begin;
  while (i < end) {
    auto chunk = std::make_unique<MergeChunk<Row>>();
    const size_t stop = std::min(end, i + MergeBatch<Row>::kChunkRows);
    chunk->rows.reserve(stop - i);
    for (; i < stop; ++i) {
      prefetch_row(rows, i, end);
      Row row{};
      if (!row_at_hand(PyList_GET_ITEM(rows, static_cast<Py_ssize_t>(i)), row, chunk->properties)) break;
      chunk->rows.push_back(row);
      // Rows of one batch tend to be alike: room for the chunk's rows as
      // wide as its first one.
      if (chunk->rows.size() == 1) {
        chunk->properties.reserve(
            std::min(chunk->properties.size() * (stop - i), MergeBatch<Row>::kMaxReservedItems));
      }
    }
    if (!chunk->rows.empty()) {
      encode_chunk(*chunk);
      out.push_back(std::move(chunk));
    }
    if (i < stop) break;
  }
  return i;
}

}  // namespace

template <typename Row>
size_t merge_rows_fast(PyObject* rows, MergeBatch<Row>& batch) {
  ThreadPool& pool = batch.encoder();
  const size_t n = static_cast<size_t>(PyList_GET_SIZE(rows));
  if (n < kFastMergeMinRows) return 0;
  const size_t parts = std::min(pool.size() + 1, n / (kFastMergeMinRows / 2));
  struct Part {
    size_t begin = 0;
    size_t end = 0;
    size_t stop = 0;
    std::vector<std::unique_ptr<MergeChunk<Row>>> chunks;
  };
  std::vector<Part> cut;
  std::vector<std::future<void>> running;
  try {
    cut.resize(parts);
    running.reserve(parts);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (size_t p = 0; p < parts; ++p) {
    cut[p].begin = n * p / parts;
    cut[p].end = n * (p + 1) / parts;
  }
  // A part that fails (out of memory) keeps none of its rows: the calling
  // thread converts them.
  auto run = [rows](Part& part) noexcept {
    try {
      part.stop = convert_range(rows, part.begin, part.end, part.chunks);
    } catch (...) {
      part.chunks.clear();
      part.stop = part.begin;
    }
  };
  for (size_t p = 1; p < parts; ++p) {
    Part* part = &cut[p];
    try {
      running.push_back(pool.submit([&run, part] { run(*part); }));
    } catch (...) {
      run(*part);
    }
  }
  run(cut[0]);
  // Every part must be done before the list may change again.
  for (std::future<void>& f : running) f.wait();
  std::vector<std::unique_ptr<MergeChunk<Row>>> taken;
  size_t converted = 0;
  try {
    for (Part& part : cut) {
      for (auto& chunk : part.chunks) taken.push_back(std::move(chunk));
      converted = part.stop;
      if (part.stop != part.end) break;
    }
    batch.adopt(std::move(taken), converted);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return converted;
}

template size_t merge_rows_fast(PyObject*, MergeBatch<NodeRow>&);
template size_t merge_rows_fast(PyObject*, MergeBatch<EdgeRow>&);

}  // namespace zorbel::py
