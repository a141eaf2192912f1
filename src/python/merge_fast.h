// Batch-merge rows converted on several threads at once.
//
// Most rows of a bulk merge are exact dicts with exact str keys whose
// values are None, bool, float, an int within 64 bits or a str whose UTF-8
// form is at hand. Reading such a row runs no Python code and changes no
// object, not even a reference count; and while the calling thread holds the
// interpreter lock and waits, no other thread can change one either. So the
// list is cut into ranges that the calling thread and the encoder threads
// read side by side, each converting and encoding its rows into chunks, and
// each stopping at the first row that is anything else. The merge keeps the
// rows up to the first such row and converts the rest the usual way on the
// calling thread, which also raises any row's error in list order.
#pragma once

#include <cstddef>

#include "python/merge_batch.h"
#include "python/py_ref.h"

namespace zorbel::py {

// Lists shorter than this convert on the calling thread alone.
inline constexpr size_t kFastMergeMinRows = 4096;

// Converts the leading rows of `rows` (a list, read as it stands) that the
// threads can read on their own into `batch`, which must hold no row yet,
// on the batch's encoder threads and the calling thread; returns how many it
// took. Called with the interpreter lock held, which it keeps throughout.
template <typename Row>
size_t merge_rows_fast(PyObject* rows, MergeBatch<Row>& batch);

}  // namespace zorbel::py
