// The engine links Arrow and Parquet from the pyarrow wheel: a zstd Parquet
// file and an Arrow IPC stream round-trip through memory.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

namespace {

// Builds 100 rows afresh on each call, ids 0 to 99 with names node-0 to node-99. The appends use
// EXPECT because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<arrow::Table> SmallTable() {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(ids.Append(i).ok());
    EXPECT_TRUE(names.Append("node-" + std::to_string(i)).ok());
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()});
}

TEST(ArrowLink, ParquetZstdRoundTrip) {
  auto table = SmallTable();
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto props = parquet::WriterProperties::Builder().compression(arrow::Compression::ZSTD)->build();
  // With at most 64 rows to a row group, the 100 rows are written as groups of 64 and 36, so the
  // read below must also join groups.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 64, props).ok());
  auto buffer = sink->Finish().ValueOrDie();

  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto reader = parquet::arrow::OpenFile(input, arrow::default_memory_pool()).ValueOrDie();
  // Equal tables would not show that the file is compressed, so the codec is read from the
  // metadata, here for the first column of the first row group.
  EXPECT_EQ(reader->parquet_reader()->metadata()->RowGroup(0)->ColumnChunk(0)->compression(),
            arrow::Compression::ZSTD);
  auto back = reader->ReadTable().ValueOrDie();
  EXPECT_TRUE(back->Equals(*table));
}

TEST(ArrowLink, IpcStreamRoundTrip) {
  auto table = SmallTable();
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, table->schema()).ValueOrDie();
  ASSERT_TRUE(writer->WriteTable(*table).ok());
  // Closing the writer ends the stream, so it has to come before the sink is finished and gives up
  // its buffer.
  ASSERT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();

  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(input).ValueOrDie();
  auto back = arrow::Table::FromRecordBatchReader(reader.get()).ValueOrDie();
  EXPECT_TRUE(back->Equals(*table));
}

}  // namespace
